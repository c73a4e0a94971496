# every C++ source in the checked-in .clang-format style
#
# Stage i: clang-format --dry-run -Werror over the .cpp and .h files git
# tracks.

stage_format() {
  local files
  mapfile -t files < <(git -C "$ROOT" ls-files '*.cpp' '*.h')
  (cd "$ROOT" && clang-format --dry-run -Werror "${files[@]}") &&
    summary+=("      format: ${#files[@]} files in .clang-format style")
}
