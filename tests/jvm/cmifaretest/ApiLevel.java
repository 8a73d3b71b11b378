package cmifaretest;

import com.sun.source.util.JavacTask;
import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.TreeSet;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import javax.lang.model.element.Element;
import javax.lang.model.element.ElementKind;
import javax.lang.model.element.ExecutableElement;
import javax.lang.model.element.TypeElement;
import javax.lang.model.element.VariableElement;
import javax.lang.model.type.ArrayType;
import javax.lang.model.type.DeclaredType;
import javax.lang.model.type.TypeMirror;
import javax.lang.model.util.Elements;
import javax.lang.model.util.Types;
import javax.tools.JavaCompiler;
import javax.tools.StandardJavaFileManager;
import javax.tools.StandardLocation;
import javax.tools.ToolProvider;

/**
 * Finds the classes, methods, constructors and fields of the JDK that compiled classes use but the
 * library API of an older Java release lacks. The release's API is the symbol data javac ships for {@code
 * --release N}, read through the compiler's element API; the uses are the class files' constant
 * pool references and the types their own fields and methods name. A reference to a member is
 * looked up as the VM links it: in the class named, then in its superclasses and interfaces, with
 * the exact descriptor, so a return type made narrower in a later release counts as missing.
 *
 * <p>The bootstrap methods of lambdas and method references (LambdaMetafactory) are left out: D8
 * desugars them for Android. What a lambda implements, and a method a reference names, are not.
 */
final class ApiLevel {
  /**
   * What {@link #check} found: the classes read, each with its class file's major version, and
   * each reference missing, as text: "Tiny: java/util/List.of()Ljava/util/List;".
   */
  static final class Report {
    final Map<String, Integer> classes;
    final Set<String> missing;

    Report(Map<String, Integer> classes, Set<String> missing) {
      this.classes = classes;
      this.missing = missing;
    }
  }

  private final int release;
  private final Elements elements;
  private final Types types;
  private final Map<String, Set<String>> membersOfApiClass = new HashMap<>();

  /**
   * The API of Java {@code release}.
   *
   * @throws IllegalStateException when this JDK has no compiler or no symbol data for it
   */
  ApiLevel(int release) throws IOException {
    this.release = release;
    JavaCompiler compiler = ToolProvider.getSystemJavaCompiler();
    if (compiler == null) throw new IllegalStateException("this Java runtime has no compiler");
    StandardJavaFileManager files = compiler.getStandardFileManager(null, null, null);
    files.setLocation(StandardLocation.CLASS_PATH, List.of());  // the release's classes alone
    List<String> options = List.of("--release", Integer.toString(release), "-Xlint:-options");
    JavacTask task;
    try {
      task = (JavacTask) compiler.getTask(null, files, diagnostic -> {}, options, null, null);
    } catch (IllegalArgumentException unsupported) {
      throw new IllegalStateException(
          "this JDK's javac has no symbol data for --release " + release, unsupported);
    }
    elements = task.getElements();
    types = task.getTypes();
    if (elements.getTypeElement("java.lang.Object") == null) {
      throw new IllegalStateException("no java.lang.Object in the API of --release " + release);
    }
  }

  /** Checks every class file under {@code folder}. */
  Report check(Path folder) throws IOException {
    List<Path> paths;
    try (Stream<Path> walk = Files.walk(folder)) {
      paths = walk.filter(path -> path.toString().endsWith(".class")).collect(Collectors.toList());
    }
    Map<String, ClassFile> classes = new HashMap<>();
    for (Path path : paths) {
      try (InputStream in = Files.newInputStream(path)) {
        ClassFile file = ClassFile.read(new DataInputStream(in), path.toString());
        classes.put(file.name, file);
      }
    }
    Map<String, Integer> versions = new TreeMap<>();
    Set<String> missing = new TreeSet<>();
    for (ClassFile file : classes.values()) {
      versions.put(file.name, file.major);
      for (String type : file.types) {
        if (!classes.containsKey(type) && apiClass(type) == null) {
          missing.add(file.name + ": " + type);
        }
      }
      for (String[] ref : file.members) {
        if (!hasMember(classes, ref[0], ref[1], ref[2])) {
          String separator = ref[2].startsWith("(") ? "" : ":";  // a field's type
          missing.add(file.name + ": " + ref[0] + "." + ref[1] + separator + ref[2]);
        }
      }
    }
    return new Report(versions, missing);
  }

  /**
   * Whether {@code owner} (an internal name, or an array's descriptor) has the member {@code name}
   * with {@code descriptor}, declared or inherited. A JDK class whose API lacks the class itself
   * has none: the class is reported as a type.
   */
  private boolean hasMember(
      Map<String, ClassFile> classes, String owner, String name, String descriptor) {
    if (owner.startsWith("[")) return hasMember(classes, "java/lang/Object", name, descriptor);
    ClassFile own = classes.get(owner);
    if (own == null) return apiClass(owner) == null || apiMembers(owner).contains(name + descriptor);
    if (own.declared.contains(name + descriptor)) return true;
    for (String parent : own.parents) {
      if (hasMember(classes, parent, name, descriptor)) return true;
    }
    return false;
  }

  /** The members of an API class with their descriptors, inherited ones too: "size()I". */
  private Set<String> apiMembers(String internalName) {
    return membersOfApiClass.computeIfAbsent(internalName, name -> {
      TypeElement type = apiClass(name);
      Set<String> members = new HashSet<>();
      for (Element member : elements.getAllMembers(type)) {
        if (member instanceof ExecutableElement) {
          members.add(member.getSimpleName() + descriptor((ExecutableElement) member));
        } else if (member instanceof VariableElement) {
          members.add(member.getSimpleName() + descriptor(types.erasure(member.asType())));
        }
      }
      return members;
    });
  }

  /**
   * The class of the release's API with {@code internalName} ("java/util/Map$Entry"), or null: the
   * API is that of the packages java and javax.
   */
  private TypeElement apiClass(String internalName) {
    if (!internalName.startsWith("java/") && !internalName.startsWith("javax/")) return null;
    String[] nesting = internalName.replace('/', '.').split("\\$", -1);
    TypeElement type = elements.getTypeElement(nesting[0]);
    for (int i = 1; i < nesting.length && type != null; ++i) {
      TypeElement outer = type;
      type = null;
      for (Element inner : outer.getEnclosedElements()) {
        if (inner.getKind().isClass() || inner.getKind().isInterface()) {
          if (inner.getSimpleName().contentEquals(nesting[i])) type = (TypeElement) inner;
        }
      }
    }
    return type;
  }

  private String descriptor(ExecutableElement method) {
    StringBuilder text = new StringBuilder("(");
    for (VariableElement parameter : method.getParameters()) {
      text.append(descriptor(types.erasure(parameter.asType())));
    }
    text.append(')');
    text.append(method.getKind() == ElementKind.CONSTRUCTOR
        ? "V" : descriptor(types.erasure(method.getReturnType())));
    return text.toString();
  }

  private String descriptor(TypeMirror type) {
    switch (type.getKind()) {
      case BOOLEAN: return "Z";
      case BYTE: return "B";
      case CHAR: return "C";
      case SHORT: return "S";
      case INT: return "I";
      case LONG: return "J";
      case FLOAT: return "F";
      case DOUBLE: return "D";
      case VOID: return "V";
      case ARRAY: return "[" + descriptor(((ArrayType) type).getComponentType());
      case DECLARED:
        TypeElement element = (TypeElement) ((DeclaredType) type).asElement();
        return "L" + elements.getBinaryName(element).toString().replace('.', '/') + ";";
      default:
        throw new IllegalStateException("no descriptor for " + type + " in --release " + release);
    }
  }

  /** What a class file names: its own members, its parents, the types and members it uses. */
  private static final class ClassFile {
    String name;
    int major;
    final List<String> parents = new ArrayList<>();
    final Set<String> declared = new HashSet<>();
    final Set<String> types = new HashSet<>();
    final List<String[]> members = new ArrayList<>();

    private static final int UTF8 = 1, CLASS = 7, FIELD = 9, METHOD = 10, INTERFACE_METHOD = 11,
        NAME_AND_TYPE = 12, METHOD_HANDLE = 15, METHOD_TYPE = 16, INVOKE_DYNAMIC = 18;
    private static final String BOOTSTRAP = "java/lang/invoke/LambdaMetafactory";

    private Object[] utf8;
    private int[][] refs;  // by index: {tag, first index, second index}

    static ClassFile read(DataInputStream in, String where) throws IOException {
      if (in.readInt() != 0xCAFEBABE) throw new IOException(where + ": not a class file");
      in.readUnsignedShort();
      ClassFile file = new ClassFile();
      file.major = in.readUnsignedShort();
      file.readConstants(in, where);
      in.readUnsignedShort();
      file.name = file.className(in.readUnsignedShort());
      int parent = in.readUnsignedShort();
      if (parent != 0) file.parents.add(file.className(parent));
      for (int count = in.readUnsignedShort(); count > 0; --count) {
        file.parents.add(file.className(in.readUnsignedShort()));
      }
      Set<Integer> bootstrapRefs = new HashSet<>();
      for (int part = 0; part < 2; ++part) {  // the fields, then the methods
        for (int count = in.readUnsignedShort(); count > 0; --count) {
          in.readUnsignedShort();
          String member = file.text(in.readUnsignedShort());
          String descriptor = file.text(in.readUnsignedShort());
          file.declared.add(member + descriptor);
          file.addTypes(descriptor);
          file.skipAttributes(in, null);
        }
      }
      file.skipAttributes(in, bootstrapRefs);
      file.collectUses(bootstrapRefs);
      return file;
    }

    private void readConstants(DataInputStream in, String where) throws IOException {
      int count = in.readUnsignedShort();
      utf8 = new Object[count];
      refs = new int[count][];
      for (int i = 1; i < count; ++i) {
        int tag = in.readUnsignedByte();
        switch (tag) {
          case UTF8:
            utf8[i] = in.readUTF();
            break;
          case 3: case 4:  // integer, float
            in.readInt();
            break;
          case 5: case 6:  // long, double: two entries
            in.readLong();
            ++i;
            break;
          case CLASS: case 8: case METHOD_TYPE: case 19: case 20:  // string, module, package
            refs[i] = new int[] {tag, in.readUnsignedShort(), 0};
            break;
          case METHOD_HANDLE:
            in.readUnsignedByte();
            refs[i] = new int[] {tag, in.readUnsignedShort(), 0};
            break;
          case FIELD: case METHOD: case INTERFACE_METHOD: case NAME_AND_TYPE: case 17:
          case INVOKE_DYNAMIC:
            refs[i] = new int[] {tag, in.readUnsignedShort(), in.readUnsignedShort()};
            break;
          default:
            throw new IOException(where + ": constant " + i + " has the unknown tag " + tag);
        }
      }
    }

    /** Skips attributes, noting the member references of bootstrap methods into {@code refs}. */
    private void skipAttributes(DataInputStream in, Set<Integer> bootstrapRefs) throws IOException {
      for (int count = in.readUnsignedShort(); count > 0; --count) {
        String attribute = text(in.readUnsignedShort());
        int length = in.readInt();
        if (bootstrapRefs == null || !attribute.equals("BootstrapMethods")) {
          in.skipNBytes(length);
          continue;
        }
        for (int methods = in.readUnsignedShort(); methods > 0; --methods) {
          bootstrapRefs.add(constant(in.readUnsignedShort(), METHOD_HANDLE)[1]);
          in.skipNBytes(2L * in.readUnsignedShort());
        }
      }
    }

    private void collectUses(Set<Integer> bootstrapRefs) throws IOException {
      for (int i = 1; i < refs.length; ++i) {
        if (refs[i] == null) continue;
        switch (refs[i][0]) {
          case CLASS:
            if (!isBootstrapClass(i, bootstrapRefs)) addTypes(typeOf(text(refs[i][1])));
            break;
          case METHOD_TYPE:
            addTypes(text(refs[i][1]));
            break;
          case FIELD: case METHOD: case INTERFACE_METHOD:
            String owner = className(refs[i][1]);
            if (bootstrapRefs.contains(i) && owner.equals(BOOTSTRAP)) break;
            int[] nameAndType = constant(refs[i][2], NAME_AND_TYPE);
            String descriptor = text(nameAndType[2]);
            members.add(new String[] {owner, text(nameAndType[1]), descriptor});
            addTypes(descriptor);
            break;
          case INVOKE_DYNAMIC:
            addTypes(text(constant(refs[i][2], NAME_AND_TYPE)[2]));
            break;
          default:
            break;
        }
      }
    }

    /** Whether class constant {@code index} is that of a desugared bootstrap method alone. */
    private boolean isBootstrapClass(int index, Set<Integer> bootstrapRefs) throws IOException {
      if (!text(refs[index][1]).equals(BOOTSTRAP)) return false;
      for (int i = 1; i < refs.length; ++i) {
        boolean member = refs[i] != null && refs[i][0] >= FIELD && refs[i][0] <= INTERFACE_METHOD;
        if (member && refs[i][1] == index && !bootstrapRefs.contains(i)) return false;
      }
      return true;
    }

    /** A class constant's name as a descriptor: arrays are descriptors already. */
    private static String typeOf(String className) {
      return className.startsWith("[") ? className : "L" + className + ";";
    }

    /** Adds the classes a field or method descriptor names. */
    private void addTypes(String descriptor) {
      for (int at = 0; at < descriptor.length(); ++at) {
        if (descriptor.charAt(at) != 'L') continue;
        int end = descriptor.indexOf(';', at);
        types.add(descriptor.substring(at + 1, end));
        at = end;
      }
    }

    private String className(int index) throws IOException {
      return text(constant(index, CLASS)[1]);
    }

    /** Constant {@code index}, which must have {@code tag}. */
    private int[] constant(int index, int tag) throws IOException {
      if (index <= 0 || index >= refs.length || refs[index] == null || refs[index][0] != tag) {
        throw new IOException("constant " + index + " is not of tag " + tag);
      }
      return refs[index];
    }

    private String text(int index) throws IOException {
      if (index <= 0 || index >= utf8.length || utf8[index] == null) {
        throw new IOException("constant " + index + " is no text");
      }
      return (String) utf8[index];
    }
  }
}
