package cmifaretest;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.stream.Stream;
import javax.tools.ToolProvider;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

/**
 * The classes an app copies run on Android 5.0 (API 21): compiled for Java 8, whose language D8
 * desugars, they use only the library API of Java 7. The check, and the check of the check on
 * tiny classes compiled here for Java 17.
 */
final class ApiLevelTest {
  private static ApiLevel java7;

  @BeforeAll
  static void readTheApiOfJava7() throws Exception {
    java7 = new ApiLevel(7);
  }

  @Test
  void theShippedClassesAreForJava8AndUseOnlyTheApiOfJava7() throws Exception {
    ApiLevel.Report report = java7.check(Path.of(System.getProperty("cmifare.shipped")));
    for (String name : List.of("AccessConditions", "CardLostException", "Cmifare", "Mad",
        "MifareClassicReader", "NdefTlv", "NoReplyException", "ValueBlock")) {
      assertTrue(report.classes.containsKey("android/zarn/" + name), name + " checked");
    }
    report.classes.forEach((name, major) -> assertEquals(52, major, name + ": class file version"));
    assertEquals(List.of(), new ArrayList<>(report.missing), "not in the API of Java 7");
  }

  static Stream<Arguments> uses() {
    return Stream.of(
        Arguments.of("a method that came later",
            "class Tiny { Object f() { return java.util.List.of(); } }",
            List.of("Tiny: java/util/List.of()Ljava/util/List;")),
        Arguments.of("a method that came later, on a class of Java 1.0",
            "class Tiny { void f(java.io.ByteArrayOutputStream out) { out.writeBytes(new byte[1]); } }",
            List.of("Tiny: java/io/ByteArrayOutputStream.writeBytes([B)V")),
        Arguments.of("a method of Java 8, and the class it returns",
            "class Tiny { int[] f(int[] a) { return java.util.Arrays.stream(a).toArray(); } }",
            List.of("Tiny: java/util/Arrays.stream([I)Ljava/util/stream/IntStream;",
                "Tiny: java/util/stream/IntStream")),
        Arguments.of("a method that javac --release 8 takes",
            "class Tiny { String f(Iterable<String> words) { return String.join(\",\", words); } }",
            List.of("Tiny: java/lang/String.join(Ljava/lang/CharSequence;Ljava/lang/Iterable;)"
                + "Ljava/lang/String;")),
        Arguments.of("a return type made narrower later",
            "class Tiny { Object f() { return java.nio.ByteBuffer.allocate(4).flip(); } }",
            List.of("Tiny: java/nio/ByteBuffer.flip()Ljava/nio/ByteBuffer;")),
        Arguments.of("a field",
            "class Tiny { Object f() { return java.math.BigInteger.TWO; } }",
            List.of("Tiny: java/math/BigInteger.TWO:Ljava/math/BigInteger;")),
        Arguments.of("a constructor",
            "class Tiny { Object f() { return new java.io.PrintStream(System.out, true, "
                + "java.nio.charset.StandardCharsets.UTF_8); } }",
            List.of("Tiny: java/io/PrintStream.<init>(Ljava/io/OutputStream;Z"
                + "Ljava/nio/charset/Charset;)V")),
        Arguments.of("a method inherited from the JDK, called on the class's own name",
            "class Tiny extends java.io.ByteArrayOutputStream { void f() { writeBytes(new byte[1]); } }",
            List.of("Tiny: Tiny.writeBytes([B)V")),
        Arguments.of("the interface a lambda implements",
            "class Tiny { Object f() { java.util.function.Supplier<Object> s = () -> null; "
                + "return s; } }",
            List.of("Tiny: java/util/function/Supplier")),
        Arguments.of("the method a method reference names",
            "class Tiny { Runnable f() { return Thread::onSpinWait; } }",
            List.of("Tiny: java/lang/Thread.onSpinWait()V")),
        Arguments.of("a type only a parameter names",
            "class Tiny { void f(java.util.Optional<String> o) {} }",
            List.of("Tiny: java/util/Optional")),
        Arguments.of("a JDK class outside java and javax",
            "class Tiny { Object f() { return com.sun.source.util.JavacTask.class; } }",
            List.of("Tiny: com/sun/source/util/JavacTask")),
        Arguments.of("the API of Java 7 alone, lambdas and inherited members too",
            String.join("\n",
                "import java.io.ByteArrayOutputStream;",
                "import java.util.*;",
                "class Tiny extends java.io.IOException {",
                "  enum Kind { ONE, TWO }",
                "  interface Step { int apply(String text); }",
                "  int f(String[] words) throws java.io.IOException {",
                "    List<Integer> lengths = new ArrayList<>(Collections.<Integer>emptyList());",
                "    Step parse = Integer::parseInt;",
                "    Runnable nothing = () -> {};",
                "    nothing.run();",
                "    StringBuilder text = new StringBuilder();",
                "    try (ByteArrayOutputStream out = new ByteArrayOutputStream()) {",
                "      out.write(words.length);",
                "      text.append(out.size());",
                "    }",
                "    for (String word : words.clone()) lengths.add(word.length());",
                "    System.out.println(String.format(\"%d %s\", text.length(), Kind.values()[0]));",
                "    return parse.apply(Arrays.copyOf(words, 1)[0]) + getMessage().length();",
                "  }",
                "}"),
            List.of()));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("uses")
  void eachUseOfALaterApiIsReported(String what, String source, List<String> expected,
      @TempDir Path folder) throws Exception {
    Path file = folder.resolve("Tiny.java");
    Files.writeString(file, source);
    ByteArrayOutputStream messages = new ByteArrayOutputStream();
    int status = ToolProvider.getSystemJavaCompiler().run(null, null,
        new PrintStream(messages, true, StandardCharsets.UTF_8), "--release", "17", "-proc:none",
        "-d", folder.resolve("classes").toString(), file.toString());
    assertEquals(0, status, what + ": " + messages);
    ApiLevel.Report report = java7.check(folder.resolve("classes"));
    assertTrue(report.classes.containsKey("Tiny"), what);
    assertEquals(expected, new ArrayList<>(report.missing), what);
  }
}
