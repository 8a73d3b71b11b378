package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.stream.Stream;
import java.util.zip.ZipEntry;
import java.util.zip.ZipInputStream;
import javax.xml.parsers.DocumentBuilderFactory;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.w3c.dom.Element;

/**
 * cmifare-java.aar, the Android library package the build makes: its entries, the manifest, the
 * classes of java/android/zarn/ as class files of Java 8 (version 52), keep rules for every class
 * with native methods; and, packed with a library for an ABI, that library under jni/.
 */
final class ArchiveTest {
  private static final String ANDROID = "http://schemas.android.com/apk/res/android";

  /** The entries of a zip archive and their bytes, by name. */
  static Map<String, byte[]> entries(byte[] zip) throws IOException {
    Map<String, byte[]> entries = new TreeMap<>();
    try (ZipInputStream in = new ZipInputStream(new ByteArrayInputStream(zip))) {
      for (ZipEntry entry; (entry = in.getNextEntry()) != null; ) {
        entries.put(entry.getName(), in.readAllBytes());
      }
    }
    return entries;
  }

  static Map<String, byte[]> archive() throws IOException {
    return entries(Files.readAllBytes(Path.of(System.getProperty("cmifare.aar"))));
  }

  @Test
  void theArchiveHoldsWhatAnAndroidLibraryHoldsAndNoNativeLibraryHere() throws Exception {
    assertEquals(List.of("AndroidManifest.xml", "R.txt", "classes.jar", "proguard.txt", "res/"),
        new ArrayList<>(archive().keySet()));
    assertEquals(0, archive().get("R.txt").length, "a library without resources");
  }

  @Test
  void theManifestNamesThePackageAndAndroid5() throws Exception {
    Element manifest = DocumentBuilderFactory.newDefaultNSInstance().newDocumentBuilder()
        .parse(new ByteArrayInputStream(archive().get("AndroidManifest.xml"))).getDocumentElement();
    assertEquals("manifest", manifest.getTagName());
    assertEquals("android.zarn", manifest.getAttribute("package"));
    Element sdk = (Element) manifest.getElementsByTagName("uses-sdk").item(0);
    assertEquals("21", sdk.getAttributeNS(ANDROID, "minSdkVersion"));
  }

  @Test
  void theJarHoldsTheShippedClassesAsJava8ClassFiles() throws Exception {
    Map<String, byte[]> jar = entries(archive().get("classes.jar"));
    TreeSet<String> shipped = new TreeSet<>();
    Path classes = Path.of(System.getProperty("cmifare.shipped"));
    try (Stream<Path> files = Files.walk(classes)) {
      files.filter(file -> file.toString().endsWith(".class"))
          .forEach(file -> shipped.add(classes.relativize(file).toString()));
    }
    TreeSet<String> packed = new TreeSet<>(jar.keySet());
    packed.removeIf(name -> name.endsWith("/"));
    assertEquals(shipped, packed);
    assertTrue(packed.contains("android/zarn/MifareClassicReader.class"), "" + packed);
    for (String name : packed) {
      byte[] bytes = jar.get(name);
      byte[] java8 = {(byte) 0xCA, (byte) 0xFE, (byte) 0xBA, (byte) 0xBE, 0, 0, 0, 52};
      assertArrayEquals(java8, Arrays.copyOf(bytes, 8), name + ": a class file of version 52");
      assertArrayEquals(Files.readAllBytes(classes.resolve(name)), bytes, name);
    }
  }

  @Test
  void theKeepRulesNameEveryClassWithNativeMethods(@TempDir Path folder) throws Exception {
    Path jar = folder.resolve("classes.jar");
    Files.write(jar, archive().get("classes.jar"));
    TreeSet<String> natives = new TreeSet<>();
    try (URLClassLoader loader = new URLClassLoader(new URL[] {jar.toUri().toURL()}, null)) {
      for (String name : entries(Files.readAllBytes(jar)).keySet()) {
        if (!name.endsWith(".class")) continue;
        String className = name.replace('/', '.').replace(".class", "");
        for (Method method : Class.forName(className, false, loader).getDeclaredMethods()) {
          if (Modifier.isNative(method.getModifiers())) natives.add(className);
        }
      }
    }
    assertEquals(List.of("android.zarn.Cmifare", "android.zarn.MifareClassicReader"),
        new ArrayList<>(natives));
    String rules = new String(archive().get("proguard.txt"), StandardCharsets.UTF_8);
    for (String name : natives) {
      assertTrue(rules.contains("-keep class " + name + " { native <methods>; }\n"),
          name + ":\n" + rules);
    }
  }

  /** Runs the packing script with {@code libraries}: its exit status and output. */
  static List<String> pack(String libraries, Path folder) throws Exception {
    Process packing = new ProcessBuilder(System.getProperty("cmifare.cmake"),
        "-DCLASSES=" + System.getProperty("cmifare.shipped"), "-DLIBRARIES=" + libraries,
        "-DWORK=" + folder.resolve("work"), "-DOUTPUT=" + folder.resolve("out.aar"),
        "-P", System.getProperty("cmifare.aar.script"))
        .redirectErrorStream(true).start();
    String output = new String(packing.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
    return List.of(String.valueOf(packing.waitFor()), output);
  }

  @Test
  void eachAbiHandedOverGoesUnderJniAndAnythingElseIsRefused(@TempDir Path folder)
      throws Exception {
    Path v7a = folder.resolve("v7a.so"), v8a = folder.resolve("v8a.so");
    Files.write(v7a, new byte[] {0x7F, 'E', 'L', 'F', 1});
    Files.write(v8a, new byte[] {0x7F, 'E', 'L', 'F', 2});
    List<String> packed = pack("armeabi-v7a=" + v7a + "|arm64-v8a=" + v8a, folder);
    assertEquals("0", packed.get(0), packed.get(1));
    Map<String, byte[]> entries = entries(Files.readAllBytes(folder.resolve("out.aar")));
    assertArrayEquals(Files.readAllBytes(v7a), entries.get("jni/armeabi-v7a/libcmifare.so"));
    assertArrayEquals(Files.readAllBytes(v8a), entries.get("jni/arm64-v8a/libcmifare.so"));
    assertTrue(entries.containsKey("classes.jar"));

    String[][] refused = {
      {"armv7=" + v7a, "armv7 is no Android ABI"},
      {"arm64-v8a=" + folder.resolve("none.so"), "arm64-v8a: no library at"},
      {"arm64-v8a=" + v8a + "|arm64-v8a=" + v7a, "arm64-v8a is given twice"},
      {"arm64-v8a", "\"arm64-v8a\" is no ABI=PATH pair"},
    };
    for (String[] row : refused) {
      List<String> result = pack(row[0], folder);
      assertNotEquals("0", result.get(0), row[0]);
      assertTrue(result.get(1).contains(row[1]), row[0] + ": " + result.get(1));
    }
  }
}
