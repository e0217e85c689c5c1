# The Wine session that tests/wine/run and bench/wine/run share, sourced after
# they set root (the checkout), bin (the mingw64 build), work (a folder made
# afresh) and WINEPREFIX (a prefix made afresh): a private X display with a
# window manager, a 64-bit prefix in code page 936 with the Chinese captions'
# font, and the helpers w (run under Wine), step (the same under a time limit),
# winpath and pids (ended at exit).
export WINEPREFIX WINEDEBUG=-all WINEARCH=win64
tools=$bin/wine-tests
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
# The unused COM runtimes would offer to download themselves; "IExplore.EXE"
# is our recorder of how Tarnwick launches it, not Wine's browser.
export WINEDLLOVERRIDES="mscoree,mshtml=;iexplore.exe=n"

pids=()
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

rm -rf "$WINEPREFIX" "$work"
mkdir -p "$work"

# ---- Display: Xvfb picks a free one and names it when ready; a window manager.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "wine: Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(head -1 "$work/display")
openbox >/dev/null 2>&1 &
pids+=($!)

# ---- Prefix, with the Chinese captions' font in place of the dialog fonts.
start=$(date +%s%N)
# Wine takes its code page from the locale: 936, unless a run sets wine_locale
# for the programs it starts after.
w() { LC_ALL=${wine_locale:-zh_CN.UTF-8} "$wine" "$@"; }

# step SECONDS WHAT PROGRAM ARGS...: runs a Wine program as one step, killed
# after SECONDS; then the step fails (status 124) saying what it waited for,
# with the backtraces of every Wine program, taken first.
traced=0
step() {
  local seconds=$1 what=$2 status=0
  shift 2
  LC_ALL=${wine_locale:-zh_CN.UTF-8} timeout -k 10 "$seconds" "$wine" "$@" || status=$?
  if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    echo "TIMEOUT after $seconds s waiting for $what" >&2
    backtraces "$what"
    return 124
  fi
  return "$status"
}

# Every thread of every Wine program, into a file; its threads' frames that
# name a function are shown.
backtraces() {
  local file=$work/backtraces-$((traced += 1)).txt
  { echo "# waiting for $1"; LC_ALL=C timeout -k 5 60 "$wine" winedbg --command "bt all" 2>&1; } | tr -d '\r' >"$file"
  echo "  backtraces: $file" >&2
  grep -a "^Backtracing\|^ *=*>*[0-9]* 0x[0-9a-f]* [A-Za-z_][A-Za-z_0-9]*+0x" "$file" | sed 's/^/  /' | head -200 >&2
}

step 120 "the prefix to be made" wineboot -i >/dev/null 2>&1
{
  printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\n'
  for face in "MS Sans Serif" "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "SimSun"; do
    printf '"%s"="WenQuanYi Micro Hei"\n' "$face"
  done
} >"$work/fonts.reg"
step 60 "the fonts to be registered" regedit /S "Z:$work/fonts.reg" >/dev/null 2>&1
timeout 60 "$wineserver" -w || echo "wine: the prefix's programs did not end within 60 s" >&2
cp "$tools/IExplore.exe" "$WINEPREFIX/drive_c/windows/system32/iexplore.exe"
echo "wine: prefix ready in $((($(date +%s%N) - start) / 1000000)) ms"

winpath() { echo "Z:$1"; }
