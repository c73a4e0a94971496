import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.CharBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.file.AccessDeniedException;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Paths;
import java.security.GeneralSecurityException;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import javax.crypto.BadPaddingException;
import javax.crypto.Cipher;
import javax.crypto.spec.IvParameterSpec;
import javax.crypto.spec.SecretKeySpec;

/**
 * The build's blob check (cmake/BlobGuard.cmake): opens every listed blob
 * file with javax.crypto under the key the library compiles in, read from
 * its owner-only shares file, and fails the build, naming each file that
 * does not open to a plausible password. A second implementation of the
 * decryption on purpose: a fault in the library's own would not hide itself.
 * Never prints the key, the shares or a password.
 *
 * Arguments: SHARES_FILE FINGERPRINT STAMP, then ROUTE lines (the commands
 * that build the sealing tool under this key, up to "--"), then the tool's
 * path, then per file "text FILE" or "bytes FILE" (the opt-out: any bytes).
 */
public final class BlobGuard {
  private BlobGuard() {}

  static final String OPT_OUT = "ROOTCHECKER_BLOBS_ANY_BYTES";

  public static void main(String[] args) throws Exception {
    String sharesFile = args[0];
    String fingerprint = args[1];
    String stamp = args[2];
    int at = 3;
    List<String> route = new ArrayList<>();
    while (!args[at].equals("--")) route.add(args[at++]);
    at++;
    String tool = args[at++];
    Files.deleteIfExists(Paths.get(stamp));  // no pass left from an earlier run

    byte[] key = keyFromShares(sharesFile);
    String actual = fingerprintOf(key);
    if (!actual.equals(fingerprint)) {
      // The shares file and the configure's fingerprint disagree: a half-done
      // configure. Neither can be trusted to say which key ships.
      System.err.println("rootchecker: blob check: " + sharesFile + " holds the key with fingerprint "
          + actual + ", the configure printed " + fingerprint + ": configure again.");
      System.exit(1);
    }

    List<String> failures = new ArrayList<>();
    List<String> reseal = new ArrayList<>();
    int checked = 0;
    for (; at + 1 < args.length; at += 2) {
      boolean anyBytes = args[at].equals("bytes");
      String file = args[at + 1];
      checked++;
      Blob blob;
      try {
        blob = readBlob(file);
      } catch (NotABlobFile e) {
        failures.add(file + ": " + e.getMessage());
        reseal.add(resealLine(tool, e.format, file, anyBytes));
        continue;
      } catch (NoSuchFileException e) {
        failures.add(file + ": cannot read it: no such file");
        continue;
      } catch (AccessDeniedException e) {
        failures.add(file + ": cannot read it: permission denied");
        continue;
      } catch (IOException e) {
        failures.add(file + ": cannot read it: " + e);
        continue;
      }
      String why = check(key, blob.bytes, anyBytes);
      if (why == null) continue;
      failures.add(file + " (read as " + blob.format + "): " + why);
      reseal.add(resealLine(tool, blob.format, file, anyBytes));
    }
    Arrays.fill(key, (byte) 0);

    if (failures.isEmpty()) {
      System.out.println("rootchecker: " + checked + " blob file(s) open under this build's key (fingerprint "
          + fingerprint + ")");
      Files.write(Paths.get(stamp), (fingerprint + "\n").getBytes(StandardCharsets.US_ASCII));
      return;
    }
    StringBuilder out = new StringBuilder();
    out.append("rootchecker: ").append(failures.size()).append(" of ").append(checked)
        .append(" blob file(s) in ROOTCHECKER_BLOBS do not open under this build's key (fingerprint ")
        .append(fingerprint).append("):\n");
    for (String f : failures) out.append("  ").append(f).append('\n');
    out.append("A blob sealed under another key opens to nothing, or to bytes that are not the password:"
        + " the app must not ship it. If this build's key is the wrong one (another key file or"
        + " local.properties), give the right one. If the key is right, seal each password again"
        + " under it, with the tool built under the same key:\n");
    for (String line : route) out.append("  ").append(line).append('\n');
    for (String line : reseal) out.append("  ").append(line).append('\n');
    out.append("(The tool asks for the password, or reads it from standard input, and prints this key's"
        + " fingerprint.) Then build again.\n");
    System.err.print(out);
    System.exit(1);
  }

  /** A file that holds no blob in any of the tool's formats. */
  static final class NotABlobFile extends IOException {
    private static final long serialVersionUID = 1L;

    final String format;

    NotABlobFile(String message, String format) {
      super(message);
      this.format = format;
    }
  }

  /** What the file holds, and which of the tool's formats it was read in. */
  static final class Blob {
    final byte[] bytes;
    final String format;

    Blob(byte[] bytes, String format) {
      this.bytes = bytes;
      this.format = format;
    }
  }

  static final Pattern HEX = Pattern.compile("(?:[0-9a-fA-F]{2})+");
  static final Pattern BASE64 = Pattern.compile("(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?");
  static final Pattern JAVA_LITERAL = Pattern.compile("new\\s+byte\\s*\\[\\s*\\]\\s*\\{([^}]*)\\}");
  static final Pattern KOTLIN_LITERAL = Pattern.compile("byteArrayOf\\s*\\(((?:[^()]|\\(\\))*)\\)");
  static final Pattern JAVA_ELEMENT = Pattern.compile("(?:\\(byte\\)\\s*)?0[xX]([0-9a-fA-F]{1,2})");
  static final Pattern KOTLIN_ELEMENT = Pattern.compile("0[xX]([0-9a-fA-F]{1,2})(?:\\.toByte\\(\\))?");

  /**
   * A .java or .kt file holds one array literal as --format java or kotlin
   * prints it; any other file is hex or base64 (whitespace around and between
   * lines ignored) or else raw. A raw blob of 32 or more random bytes is never
   * all hex digits or base64 by chance.
   */
  static Blob readBlob(String file) throws IOException {
    byte[] content = Files.readAllBytes(Paths.get(file));
    String lower = file.toLowerCase(Locale.ROOT);
    if (lower.endsWith(".java")) return literal(content, JAVA_LITERAL, JAVA_ELEMENT, "java");
    if (lower.endsWith(".kt") || lower.endsWith(".kts")) {
      return literal(content, KOTLIN_LITERAL, KOTLIN_ELEMENT, "kotlin");
    }
    String text = new String(content, StandardCharsets.ISO_8859_1).replaceAll("[ \t\r\n]+", "");
    if (!text.isEmpty() && HEX.matcher(text).matches()) {
      byte[] out = new byte[text.length() / 2];
      for (int i = 0; i < out.length; i++) {
        out[i] = (byte) Integer.parseInt(text.substring(2 * i, 2 * i + 2), 16);
      }
      return new Blob(out, "hex");
    }
    if (!text.isEmpty() && BASE64.matcher(text).matches()) {
      return new Blob(java.util.Base64.getDecoder().decode(text), "base64");
    }
    return new Blob(content, "raw");
  }

  static Blob literal(byte[] content, Pattern literal, Pattern element, String format) throws IOException {
    String text = new String(content, StandardCharsets.UTF_8);
    Matcher m = literal.matcher(text);
    List<String> bodies = new ArrayList<>();
    while (m.find()) bodies.add(m.group(1));
    if (bodies.size() != 1) {
      throw new NotABlobFile("holds " + bodies.size() + " " + format + " byte array literals, not one"
          + " (keep the pasted blob in a source file of its own)", format);
    }
    String[] items = bodies.get(0).trim().split("\\s*,\\s*");
    byte[] out = new byte[items.length];
    for (int i = 0; i < items.length; i++) {
      Matcher e = element.matcher(items[i]);
      if (!e.matches()) {
        throw new NotABlobFile("its " + format + " literal has '" + items[i] + "', not a byte as the tool prints it", format);
      }
      out[i] = (byte) Integer.parseInt(e.group(1), 16);
    }
    return new Blob(out, format);
  }

  /** null if the blob opens to a plausible password, else why not. */
  static String check(byte[] key, byte[] blob, boolean anyBytes) throws GeneralSecurityException {
    if (blob.length <= 16 || blob.length % 16 != 0) {
      return "not a blob: " + blob.length + " bytes; a blob is a 16-byte IV and a whole number of"
          + " 16-byte blocks (32, 48, ... bytes)";
    }
    Cipher cipher = Cipher.getInstance("AES/CBC/PKCS5Padding");  // PKCS#7 for AES
    cipher.init(Cipher.DECRYPT_MODE, new SecretKeySpec(key, "AES"),
        new IvParameterSpec(Arrays.copyOfRange(blob, 0, 16)));
    byte[] password;
    try {
      password = cipher.doFinal(blob, 16, blob.length - 16);
    } catch (BadPaddingException e) {
      return "does not open: its padding is not PKCS#7 (sealed under another key, or damaged)";
    }
    try {
      if (anyBytes) return null;
      for (byte b : password) {
        if (b == 0) {
          return "opens to bytes with a NUL in them, which no text password has (sealed under another"
              + " key?). If it holds bytes on purpose, list it in " + OPT_OUT + " as well";
        }
      }
      CharsetDecoder utf8 = StandardCharsets.UTF_8.newDecoder()
          .onMalformedInput(CodingErrorAction.REPORT)
          .onUnmappableCharacter(CodingErrorAction.REPORT);
      try {
        CharBuffer chars = utf8.decode(ByteBuffer.wrap(password));
        Arrays.fill(chars.array(), '\0');
      } catch (CharacterCodingException e) {
        return "opens to bytes that are not UTF-8 text (sealed under another key?). If it holds bytes"
            + " on purpose, list it in " + OPT_OUT + " as well";
      }
      return null;
    } finally {
      Arrays.fill(password, (byte) 0);
    }
  }

  /** The tool's command that seals FILE's password again; bytes are sealed byte for byte. */
  static String resealLine(String tool, String format, String file, boolean anyBytes) {
    String seal = shellQuote(tool) + " seal" + (anyBytes ? " --keep-newline" : "") + " --format " + format;
    if (format.equals("java") || format.equals("kotlin")) {
      return seal + "   # then paste its output over the array in " + shellQuote(file);
    }
    return seal + " --out " + shellQuote(file);
  }

  static String shellQuote(String s) {
    if (s.matches("[A-Za-z0-9_./+:=@%-]+")) return s;
    return "'" + s.replace("'", "'\\''") + "'";
  }

  /** The key as the library builds it: share a XOR share b. */
  static byte[] keyFromShares(String file) throws IOException {
    String text = new String(Files.readAllBytes(Paths.get(file)), StandardCharsets.US_ASCII);
    byte[] a = share(text, "key_share_a", file);
    byte[] b = share(text, "key_share_b", file);
    byte[] key = new byte[16];
    for (int i = 0; i < 16; i++) key[i] = (byte) (a[i] ^ b[i]);
    Arrays.fill(a, (byte) 0);
    Arrays.fill(b, (byte) 0);
    return key;
  }

  static byte[] share(String text, String name, String file) throws IOException {
    Matcher m = Pattern.compile(name + "\\s*\\[\\s*16\\s*\\]\\s*=\\s*\\{([^}]*)\\}").matcher(text);
    if (!m.find()) throw new IOException(file + ": no " + name);
    String[] items = m.group(1).split(",");
    byte[] out = new byte[16];
    int n = 0;
    for (String item : items) {
      String t = item.trim();
      if (t.isEmpty()) continue;
      if (n == 16 || !t.matches("0[xX][0-9a-fA-F]{1,2}")) throw new IOException(file + ": " + name + " is not 16 bytes");
      out[n++] = (byte) Integer.parseInt(t.substring(2), 16);
    }
    if (n != 16) throw new IOException(file + ": " + name + " is not 16 bytes");
    return out;
  }

  /** As cmake/KeyShares.cmake and rootchecker-seal compute it. */
  static String fingerprintOf(byte[] key) throws GeneralSecurityException {
    StringBuilder text = new StringBuilder("librootchecker key fingerprint:");
    for (byte b : key) text.append(String.format("%02x", b & 0xff));
    byte[] digest = MessageDigest.getInstance("SHA-256").digest(text.toString().getBytes(StandardCharsets.US_ASCII));
    text.setLength(0);
    StringBuilder out = new StringBuilder();
    for (int i = 0; i < 8; i++) out.append(String.format("%02x", digest[i] & 0xff));
    return out.toString();
  }
}
