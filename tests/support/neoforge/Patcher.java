package fixture;

import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.zip.ZipEntry;
import java.util.zip.ZipFile;
import java.util.zip.ZipOutputStream;

// The "patched client": every entry of the clean jar, plus one entry carrying the patch file's
// bytes. Every file named after --require must exist (the output of an earlier processor).
// Runs on its own (no class path beyond its jar).
public final class Patcher {
    public static void main(String[] args) throws Exception {
        Path clean = null, output = null, patch = null;
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--clean")) clean = Path.of(args[i + 1]);
            if (args[i].equals("--output")) output = Path.of(args[i + 1]);
            if (args[i].equals("--patch")) patch = Path.of(args[i + 1]);
            if (args[i].equals("--require") && !Files.isRegularFile(Path.of(args[i + 1]))) {
                System.err.println("missing input: " + args[i + 1]);
                System.exit(2);
            }
        }
        if (clean == null || output == null || patch == null || !Files.isRegularFile(clean) || !Files.isRegularFile(patch)) {
            System.err.println("usage: --clean <jar> --output <jar> --patch <file>, inputs must exist");
            System.exit(3);
        }
        if (output.getParent() != null) Files.createDirectories(output.getParent());
        try (ZipFile in = new ZipFile(clean.toFile());
             OutputStream file = Files.newOutputStream(output);
             ZipOutputStream out = new ZipOutputStream(file)) {
            for (var entries = in.entries(); entries.hasMoreElements();) {
                ZipEntry entry = entries.nextElement();
                out.putNextEntry(new ZipEntry(entry.getName()));
                try (InputStream body = in.getInputStream(entry)) { body.transferTo(out); }
                out.closeEntry();
            }
            out.putNextEntry(new ZipEntry("neoforge/patch.bin"));
            out.write(Files.readAllBytes(patch));
            out.closeEntry();
        }
        System.out.println("patched " + output);
    }
}
