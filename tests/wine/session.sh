# The Wine session that tests/wine/run and bench/wine/run share, sourced after
# they set root (the checkout), bin (the mingw64 build), work (a folder made
# afresh) and WINEPREFIX (a prefix made afresh): a private X display with a
# window manager, a 64-bit prefix in code page 936 with the Chinese captions'
# font, and the helpers w (run under Wine), winpath and pids (ended at exit).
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
w wineboot -i >/dev/null 2>&1
{
  printf 'REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\Wine\\Fonts\\Replacements]\n'
  for face in "MS Sans Serif" "MS Shell Dlg" "MS Shell Dlg 2" "Tahoma" "SimSun"; do
    printf '"%s"="WenQuanYi Micro Hei"\n' "$face"
  done
} >"$work/fonts.reg"
w regedit /S "Z:$work/fonts.reg" >/dev/null 2>&1
"$wineserver" -w
cp "$tools/IExplore.exe" "$WINEPREFIX/drive_c/windows/system32/iexplore.exe"
echo "wine: prefix ready in $((($(date +%s%N) - start) / 1000000)) ms"

winpath() { echo "Z:$1"; }
