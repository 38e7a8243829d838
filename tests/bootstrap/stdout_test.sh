#!/usr/bin/env bash
# Runs the bootstrap's install path with a fresh cache and stand-ins for the package tools,
# each of which prints to standard output the way apt-get, pip and cmake do. The bootstrap's
# standard output must still be exactly one line: the path of an existing env file.
# Then a second run must take the stamps only and print the same path.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bin="$work/bin"
mkdir -p "$bin"
real_sha256sum="$(command -v sha256sum)"
real_tar="$(command -v tar)"

standin() {  # standin NAME BODY: a tool on PATH that logs its call and runs BODY
  printf '#!/usr/bin/env bash\necho "%s $*" >>"%s/calls"\n%s\n' "$1" "$work" "$2" >"$bin/$1"
  chmod +x "$bin/$1"
}
# dpkg-query -L names the OpenBLAS library that replaces the wheel's bundled BLAS and LAPACK.
mkdir -p "$work/openblas-pthread"
touch "$work/openblas-pthread/libopenblas.so.0"
standin dpkg-query "if [ \"\$1\" = -L ]; then echo '$work/openblas-pthread/libopenblas.so.0'; else echo 'unknown ok not-installed'; fi"
standin apt-get 'echo "Reading package lists... Done"; echo "Setting up $* ..."'
standin sudo '"$@"'
# python3 -m venv DIR makes a venv whose pip and python chatter too (pip leaves the wheel's
# bundled BLAS and LAPACK); -m pip download leaves an archive.
standin python3 '
if [ "$1 $2" = "-m venv" ]; then
  mkdir -p "$3/bin"
  libs="$3/lib/python3.11/site-packages/mlx_cpu.libs"
  printf "#!/usr/bin/env bash\necho Collecting mlx; echo Successfully installed mlx\nmkdir -p $libs; touch $libs/libblas-1a.so.3 $libs/liblapack-2b.so.3\n" >"$3/bin/pip"
  # The venv python builds unicodedata2 in place and names its site-packages folder.
  mkdir -p "$3/lib/python3.11/site-packages"
  printf "#!/usr/bin/env bash\ncase \"\$1\" in\n  setup.py) touch unicodedata2.cpython-311-x86_64-linux-gnu.so ;;\n  -c) case \"\$2\" in *sysconfig*) echo $3/lib/python3.11/site-packages ;; esac ;;\n  *) echo /fake/mlx/cmake ;;\nesac\n" >"$3/bin/python"
  chmod +x "$3/bin/pip" "$3/bin/python"
elif [ "$1 $2 $3" = "-m pip download" ]; then
  while [ "$#" -gt 0 ] && [ "$1" != -d ]; do shift; done
  echo "Saved $2/llama_cpp_python.tar.gz"
  echo archive >"$2/llama_cpp_python-0.3.38.tar.gz"
fi'
standin sha256sum "if [ \"\${1:-}\" = -c ]; then cat >/dev/null; echo 'archive: OK'; else exec '$real_sha256sum' \"\$@\"; fi"
standin tar '
while [ "$#" -gt 0 ] && [ "$1" != -C ]; do shift; done
src="$2/llama_cpp_python-0.3.38/vendor/llama.cpp"
mkdir -p "$src/models" "$src/tests" "$src/include" "$src/ggml/include"
touch "$src/CMakeLists.txt" "$src/models/ggml-vocab-qwen2.gguf" "$src/models/ggml-vocab-qwen2.gguf.inp" \
  "$src/models/ggml-vocab-qwen2.gguf.out"
mkdir -p "$2/unicodedata2-16.0.0"
touch "$2/unicodedata2-16.0.0/setup.py"
echo "extracted to $src"'
standin cmake '
echo "-- cmake $*"
if [ "$1" = --install ]; then
  prefix="$4"; mkdir -p "$prefix/bin" "$prefix/lib"
  touch "$prefix/bin/llama-quantize"; chmod +x "$prefix/bin/llama-quantize"
  echo "-- Installing: $prefix/bin/llama-quantize"
fi'
standin g++ 'while [ "$#" -gt 0 ] && [ "$1" != -o ]; do shift; done; touch "$2"; echo "compiled $2"'

run() {
  PATH="$bin:$PATH" MORAVEL_DEPS_CACHE="$work/cache" bash "$here/scripts/bootstrap" 2>"$work/stderr" && return
  echo "FAIL: the bootstrap failed:" >&2
  tail -n 20 "$work/stderr" >&2
  return 1
}
check() {  # check OUTPUT: exactly one line naming an existing file
  local lines
  lines="$(printf '%s' "$1" | wc -l)"
  if [ "$lines" != 0 ] || [ ! -f "$1" ]; then
    echo "FAIL: the bootstrap's standard output is not one existing file's path:" >&2
    printf '%s\n' "$1" | head -20 >&2
    exit 1
  fi
}

out="$(run)"
check "$out"
for tool in apt-get python3 cmake g++; do
  grep -q "^$tool " "$work/calls" || { echo "FAIL: the install path did not run $tool" >&2; exit 1; }
done
prefix="$(sed -n 's/^export MORAVEL_LLAMA_PREFIX="\(.*\)"$/\1/p' "$out")"
[ -f "$prefix/share/llama-vocab/ggml-vocab-qwen2.gguf.inp" ] \
  || { echo "FAIL: the tokenizer vocabularies were not kept in $prefix" >&2; exit 1; }
for lib in "$work"/cache/venv-mlx-*/lib/python3.11/site-packages/mlx_cpu.libs/lib{blas,lapack}-*; do
  [ "$(readlink "$lib")" = "$work/openblas-pthread/libopenblas.so.0" ] \
    || { echo "FAIL: $lib does not lead to OpenBLAS" >&2; exit 1; }
done

: >"$work/calls"
second="$(run)"
check "$second"
[ "$second" = "$out" ] || { echo "FAIL: a second run named another file: $second" >&2; exit 1; }
if grep -qE '^(apt-get|python3|cmake|g\+\+) ' "$work/calls"; then
  echo "FAIL: a second run installed again:" >&2; cat "$work/calls" >&2; exit 1
fi
echo "bootstrap standard output: ok"
