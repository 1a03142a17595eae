package fixture;

import java.nio.file.Files;
import java.nio.file.Path;

// Lives in a jar of its own, so a processor that uses it runs only with its class path complete.
public final class Helper {
    private Helper() {}

    // Every argument on a line of its own, for the test to read back from the install log.
    public static void echo(String[] args) {
        for (String arg : args) System.out.println("arg: " + arg);
    }

    public static String value(String[] args, String flag) {
        for (int i = 0; i + 1 < args.length; i++)
            if (args[i].equals(flag)) return args[i + 1];
        return null;
    }

    // Every path given after `flag` must exist; a processor given a wrong path stops with status 2.
    public static void requireFiles(String[] args, String flag) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (!args[i].equals(flag)) continue;
            if (!Files.isRegularFile(Path.of(args[i + 1]))) {
                System.err.println("missing input: " + args[i + 1]);
                System.exit(2);
            }
        }
    }
}
