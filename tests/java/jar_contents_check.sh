#!/usr/bin/env bash
# Checks what rootchecker.jar carries for an app: the three classes and no
# annotation stand-in, java/proguard-rules.pro as META-INF/proguard/rootchecker.pro
# (where R8 reads a library's own rules), and a manifest whose
# Implementation-Title and Implementation-Version a JVM reads as the project's
# name and the version in project() of the top CMakeLists.txt. Then the same
# check on faulty jars made from it, each of which it must reject, or it would
# prove nothing.
#   jar_contents_check.sh JAVA JAR_TOOL HOST_JAR STUBS_JAR RULES TOP_CMAKELISTS WORKDIR
set -euo pipefail
java=$1 jar_tool=$2 host_jar=$3 stubs_jar=$4 rules=$5 top_cmakelists=$6 work=$7
rm -rf "$work" && mkdir -p "$work"

version=$(sed -n 's/^project(rootchecker VERSION \([^ )]*\).*/\1/p' "$top_cmakelists")
[ -n "$version" ] && [ "$(wc -l <<<"$version")" = 1 ] ||
  { echo "FAIL: no single project(rootchecker VERSION ...) in $top_cmakelists"; exit 1; }
echo "project version: $version"

expected_entries='META-INF/MANIFEST.MF
META-INF/proguard/rootchecker.pro
com/torvanelk/pemblisk/utils/NativePasswordDecrypter.class
com/torvanelk/pemblisk/utils/NativeRootChecker.class
com/torvanelk/pemblisk/utils/RootCheckerLibrary.class'

# What a JVM makes of the manifest: the package's attributes, as the class
# loader defined them from the jar. A class literal loads the class without
# initialising it, so the library is not loaded.
cat > "$work/ReadPackage.java" <<'EOF'
public class ReadPackage {
  public static void main(String[] args) {
    Package p = com.torvanelk.pemblisk.utils.NativeRootChecker.class.getPackage();
    System.out.println("title=" + p.getImplementationTitle());
    System.out.println("version=" + p.getImplementationVersion());
  }
}
EOF

check() {  # check JAR: prints the first fault and returns 1, or returns 0
  local jar=$1 dir entries out
  dir=$(mktemp -d "$work/x.XXXXXX")
  entries=$("$jar_tool" --list --file "$jar" | grep -v '/$' | LC_ALL=C sort)
  if [ "$entries" != "$expected_entries" ]; then
    echo "  entries differ from the expected ones:"
    diff <(echo "$expected_entries") <(echo "$entries") | sed 's/^/    /' || true
    return 1
  fi
  (cd "$dir" && "$jar_tool" --extract --file "$jar")
  cmp -s "$dir/META-INF/proguard/rootchecker.pro" "$rules" ||
    { echo "  META-INF/proguard/rootchecker.pro is not $rules"; return 1; }
  out=$("$java" -cp "$jar" "$work/ReadPackage.java" 2>&1) || { echo "$out"; return 1; }
  [ "$out" = "title=rootchecker
version=$version" ] || { echo "  a JVM reads the package as: ${out//$'\n'/, }"; return 1; }
}

mkdir -p "$work/real" "$work/stubs"
(cd "$work/real" && "$jar_tool" --extract --file "$host_jar")
echo "--- rootchecker.jar:"
"$jar_tool" --list --file "$host_jar" | sed 's/^/  /'
echo "--- its manifest:"
tr -d '\r' < "$work/real/META-INF/MANIFEST.MF" | sed 's/^/  /'
check "$host_jar" || { echo "FAIL: rootchecker.jar"; exit 1; }

# The controls, each the real jar with one fault.
(cd "$work/stubs" && "$jar_tool" --extract --file "$stubs_jar" && rm -r META-INF)
mv "$work/real/META-INF/MANIFEST.MF" "$work/manifest.mf"
control() {  # control NAME: makes $work/NAME.jar from $work/NAME/ and its manifest, and checks it
  local name=$1
  "$jar_tool" --create --file "$work/$name.jar" --manifest "$work/$name.mf" -C "$work/$name" .
  echo "--- control, $name:"
  if check "$work/$name.jar"; then echo "FAIL: the check took the control $name"; exit 1; fi
}
variant() {  # variant NAME: $work/NAME/ and NAME.mf as copies of the real jar's
  cp -r "$work/real" "$work/$1"
  tr -d '\r' < "$work/manifest.mf" | grep -v '^Manifest-Version:\|^Created-By:' > "$work/$1.mf"
}

variant no-rules
rm -r "$work/no-rules/META-INF/proguard"
control no-rules

variant other-rules
sed -i '/-dontwarn/d' "$work/other-rules/META-INF/proguard/rootchecker.pro"
control other-rules

variant no-version
grep -v '^Implementation-' "$work/no-version.mf" > "$work/no-version.mf.new"
mv "$work/no-version.mf.new" "$work/no-version.mf"
control no-version

variant other-version
sed -i "s/^Implementation-Version: .*/Implementation-Version: $version.1/" "$work/other-version.mf"
control other-version

variant with-stubs
cp -r "$work/stubs/." "$work/with-stubs/"
control with-stubs

echo "jar contents: OK"
