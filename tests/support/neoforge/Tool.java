package fixture;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

// A processor with a few tasks: WRITE checks its inputs and writes its output, FAIL prints and
// exits with the given status; any other call only echoes its arguments.
public final class Tool {
    public static void main(String[] args) throws Exception {
        Helper.echo(args);
        String task = Helper.value(args, "--task");
        if ("WRITE".equals(task) || (task != null && task.startsWith("WRITE_"))) {
            Helper.requireFiles(args, "--input");
            Path out = Path.of(Helper.value(args, "--output"));
            if (out.getParent() != null) Files.createDirectories(out.getParent());
            String text = Helper.value(args, "--text");
            Files.write(out, (text == null ? "" : text).getBytes(StandardCharsets.UTF_8));
            System.out.println("wrote " + out);
        } else if ("FAIL".equals(task)) {
            System.out.println("failing on purpose");
            System.err.println("boom");
            System.exit(Integer.parseInt(Helper.value(args, "--code")));
        }
    }
}
