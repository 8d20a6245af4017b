# Sourced by the scripts that run the Windows programs under Wine
# (tests/wine/run, tests/packaging/install_check.sh): a Wine prefix of
# their own in a temporary directory, removed at the end with every
# process in it.
#
#   source tests/wine/prefix.bash
#   wine_prefix_start || exit 1   # sets $wine, the loader, and $wine_work
#   "$wine" program.exe ...
#   wine_prefix_stop              # call it on EXIT

wine_prefix_start() {
  # The 64-bit loader itself, so that no wrapper script stands between
  # the caller and the Windows process it stops.
  wine=""
  local candidate
  for candidate in "$(command -v wine64 || true)" /usr/lib/wine/wine64 "$(command -v wine || true)"; do
    if [[ -n $candidate && -x $candidate ]]; then
      wine=$candidate
      break
    fi
  done
  if [[ -z $wine ]] || ! command -v wineserver >/dev/null; then
    echo "wine64 and wineserver are needed (Debian: apt-get install wine wine64 wine64-preloader)" >&2
    return 1
  fi
  # The preloader reserves the addresses Wine needs before anything else
  # is mapped. Without it a Windows program now and then fails at its
  # start, when something already lies where Wine puts the shared user
  # data (STATUS_CONFLICTING_ADDRESSES), and the test with it.
  local loader preloader
  loader=$(realpath "$wine")
  preloader=${loader%/*}/wine-preloader
  [[ $loader == *64 ]] && preloader=${loader%/*}/wine64-preloader
  if [[ ! -x $preloader ]]; then
    echo "$preloader is needed: without it Windows programs fail to start at random (Debian: apt-get install wine64-preloader)" >&2
    return 1
  fi

  wine_work=$(mktemp -d /tmp/filerecv-wine-XXXXXX)
  # Wine's errors, and none of its other messages: a program that Wine
  # cannot start says why.
  export WINEPREFIX=$wine_work/prefix WINEARCH=win64 WINEDEBUG=-all,err+all
  # Wine keeps its server's socket below TMPDIR, and leaves the directory
  # there: inside $wine_work, it goes with the rest.
  export TMPDIR=$wine_work/tmp
  mkdir "$TMPDIR" || return 1
  # No Mono or Gecko, since the prefix is for console programs, and no
  # menu entries written into the home directory.
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"

  echo "Wine prefix: $WINEPREFIX"
  local start=$SECONDS
  # A server that stays between programs keeps each start of Wine short;
  # it ends a minute after the last Wine process, even if the caller is
  # killed.
  mkdir "$WINEPREFIX" || return 1
  wineserver -p60 || return 1
  if ! timeout 300 "$wine" wineboot --init >"$wine_work/wineboot.log" 2>&1; then
    echo "wineboot failed or took more than 300 s:" >&2
    cat "$wine_work/wineboot.log" >&2
    return 1
  fi
  echo "prefix ready in $((SECONDS - start)) s"
}

wine_prefix_stop() {
  # Ends every process of this prefix, and its server, then the files.
  if [[ -n ${wine_work:-} ]]; then
    timeout 30 wineserver -k >/dev/null 2>&1 || true
    # A server that died on its own leaves the prefix's programs running,
    # out of reach of -k: they are known by the prefix they were given.
    local environ
    for environ in /proc/[0-9]*/environ; do
      if grep -qzx "WINEPREFIX=$WINEPREFIX" "$environ" 2>/dev/null; then
        environ=${environ#/proc/}
        kill -KILL "${environ%/environ}" 2>/dev/null || true
      fi
    done
    rm -rf "$wine_work"
    wine_work=""
  fi
}
