#!/usr/bin/env bash
# The reference in include/TolvexSKF.h: Doxygen renders it without a warning
# (every function, parameter and value documented), every exported function's
# comment says what it sends (@exchanges), what it returns (@retval lines;
# SAR_ codes for the C functions) and, where it hands back a variable-length
# result through an in/out length, its size protocol (@sizeprotocol); and the
# generated man pages render.
#
#   tests/docs_test.sh PATH/TO/Doxyfile PATH/TO/TolvexSKF.h PATH/TO/exported_symbols.txt
set -uo pipefail

doxyfile="${1:?usage: docs_test.sh DOXYFILE HEADER EXPORTED_SYMBOLS}"
header="${2:?usage: docs_test.sh DOXYFILE HEADER EXPORTED_SYMBOLS}"
exported="${3:?usage: docs_test.sh DOXYFILE HEADER EXPORTED_SYMBOLS}"
work_dir="$(mktemp -d)"
trap 'rm -rf "$work_dir"' EXIT
# shellcheck source=support/check.sh
source "$(dirname "${BASH_SOURCE[0]}")/support/check.sh"

render() {
  { cat "$doxyfile"; echo "OUTPUT_DIRECTORY = $work_dir/out"; echo "WARN_LOGFILE = $work_dir/warnings.log"; } |
    doxygen - && [[ -f "$work_dir/out/html/index.html" ]]
}

no_warnings() {
  cat "$work_dir/warnings.log"
  [[ ! -s "$work_dir/warnings.log" ]]
}

# For every function declared in the header (C functions and the members of
# Tolvex): the doc comment just above it must carry the tags. Prints what is
# missing, and the number of functions it looked at.
audit_header() {
  awk '
    /\/\*\*/ { in_doc = 1; doc = "" }
    in_doc { doc = doc "\n" $0 }
    in_doc && /\*\// { in_doc = 0; last_doc = doc; next }
    !in_doc && !in_decl && (/^TOLVEXSKF_API ULONG [A-Za-z0-9_]+\(/ || /^    int [A-Za-z0-9_]+\(/) {
      in_decl = 1; decl = ""; comment = last_doc; last_doc = ""
    }
    in_decl { decl = decl " " $0 }
    in_decl && /;/ {
      in_decl = 0
      name = decl; sub(/\(.*/, "", name); sub(/.* /, "", name)
      is_c = decl ~ /TOLVEXSKF_API/
      ++functions
      if (comment == "") { print name ": no doc comment"; bad = 1; next }
      if (comment !~ /@exchanges/) { print name ": no @exchanges"; bad = 1 }
      if (is_c && comment !~ /@retval SAR_/) { print name ": no @retval SAR_ line"; bad = 1 }
      if (!is_c && comment !~ /@retval/) { print name ": no @retval line"; bad = 1 }
      if (decl ~ /ULONG\* pul[A-Za-z]*(Len|Size)[,)]/ && comment !~ /@sizeprotocol/) {
        print name ": an in/out length but no @sizeprotocol"; bad = 1
      }
    }
    END { print "functions: " functions; exit bad }
  ' "$header"
}

every_export_audited() {
  local audited exports
  audited="$(audit_header | sed -n 's/^functions: //p')"
  exports="$(grep -v '^#' "$exported" | grep -c .)"
  echo "functions in the header: $audited, exported symbols: $exports"
  [[ "$audited" == "$exports" ]]
}

# The audit must catch a function whose comment lost a tag.
audit_catches() {
  local tag="$1" function="$2" broken="$work_dir/broken.h"
  awk -v tag="$tag" -v fn="$function" '
    { lines[NR] = $0 }
    END {
      for (i = 1; i <= NR; ++i) if (lines[i] ~ ("ULONG " fn "\\(")) target = i
      for (i = target; i > 0 && lines[i] !~ /\/\*\*/; --i) if (lines[i] ~ tag) lines[i] = " *"
      for (i = 1; i <= NR; ++i) print lines[i]
    }' "$header" >"$broken"
  ! header="$broken" audit_header >/dev/null
}

man_page_renders() {
  local page="$work_dir/out/man/man3/$1.3"
  [[ -f "$page" ]] || return 1
  (cd "$work_dir/out/man" && MANWIDTH=100 man -l "man3/$1.3" 2>&1) | tee "$work_dir/man.txt" | head -20
  grep -q "$2" "$work_dir/man.txt"
}

check "doxygen renders the header" render
check "no doxygen warnings" no_warnings
check "every function's comment has @exchanges, @retval and (with an in/out length) @sizeprotocol" audit_header
check "the audit covers every exported function" every_export_audited
check "the audit catches a missing @exchanges" audit_catches '@exchanges' SKF_ECCSignData
check "the audit catches a missing @sizeprotocol" audit_catches '@sizeprotocol' SKF_ExportCertificate
check "the audit catches missing @retval lines" audit_catches '@retval' SKF_GenRandom
check "man 3 SKF_ECCSignData renders its group page" man_page_renders SKF_ECCSignData 'Exchanges with the key'
check "man 3 tolvexskf_files renders" man_page_renders tolvexskf_files 'SKF_ReadFile'

finish
