#!/usr/bin/env bash
# The scan module takes its engine functions from the engine library already
# loaded into the daemon: it may call only the engine functions listed here,
# the ones the engine it is written against offers (ALLOWED by name; BESIDE
# the readers it uses without their names being given: the read-back twins of
# XQGetExtractFileCountLimit, the settings dump's readers of what the XQSet
# calls set, and the archive member's bytes for the active-content scan). Any
# other XQ function the module leaves undefined would fail its load against
# that engine. The stand-in engine offers no pattern loading by file name
# either (the engine finds the newest file itself), so nothing can come to
# rely on it.
#   engine_calls_test.sh MODULE_SO ENGINE_SO
set -euo pipefail
MODULE=$1
ENGINE=$2

ALLOWED='
XQAddArchProcessExcludeExtName XQAddArchProcessExtName XQCleanVirus
XQClearArchProcessExcludeExtNameTable XQClearArchProcessExtNameTable
XQClearProcessExcludeExtNameTable XQCloseResource XQDataTypeFD
XQFindNewestPattern XQGetConfig XQGetConfigEx XQGetExtractFileCountLimit
XQGetGenericData XQGetKeepDecompressFileFlag XQGetLastPattern
XQGetPatternProperty XQGetVersion XQGetVirusPropertyByName XQInit
XQLoadBrambleList XQOpenResource XQQuit XQReadVirusPattern
XQResourceDataType XQScanResource XQSetActiveScanFlag XQSetBackupEncodeFlag
XQSetCleanBackupFlag XQSetCleanZipFlag XQSetConfig XQSetConfigEx
XQSetDecodeFlag XQSetDecompressLayer XQSetEncryptTempFileFlag
XQSetExpandLiteFlag XQSetExtractAmgFlag XQSetExtractArchiveFlag
XQSetExtractFileCountLimit XQSetExtractFileRatioLimit
XQSetExtractFileSizeLimit XQSetGravikFlag XQSetHeuristicLevel
XQSetKeepDecompressFileFlag XQSetLogFlag XQSetMemoryDecompressSize
XQSetOleEmbedCallBackFunc XQSetOleEmbedScanLayer XQSetPatternPath
XQSetPostExtractArchFunc XQSetPreExtractArchFunc XQSetProcessAllFileFlag
XQSetProcessAllFileInArcFlag XQSetProcessFileCallBackFunc XQSetRedAlertFlag
XQSetScanBPFlag XQSetScanMacroFlag XQSetScanMemoryFlag
XQSetSmartDecompressFlag XQSetStripMacroFlag XQSetTempPath
XQSetVirusHospitalPath XQSetXQVerboseLevel XQStartService XQStopService
XQEncBackupFile XQGetBackupFileInfo XQRestoreFile
'
BESIDE='
XQGetExtractFileRatioLimit XQGetExtractFileSizeLimit
XQGetProcessExcludeExtNameTable XQGetArchProcessExtNameTable
XQGetArchProcessExcludeExtNameTable XQGetActiveScanFlag XQGetBackupEncodeFlag
XQGetCleanBackupFlag XQGetCleanZipFlag XQGetDecodeFlag XQGetDecompressLayer
XQGetEncryptTempFileFlag XQGetExpandLiteFlag XQGetExtractAmgFlag
XQGetExtractArchiveFlag XQGetGravikFlag XQGetHeuristicLevel XQGetLogFlag
XQGetMemoryDecompressSize XQGetOleEmbedScanLayer XQGetProcessAllFileFlag
XQGetProcessAllFileInArcFlag XQGetRedAlertFlag XQGetScanBPFlag
XQGetScanMacroFlag XQGetScanMemoryFlag XQGetSmartDecompressFlag
XQGetStripMacroFlag XQGetTempPath XQGetVirusHospitalPath XQGetXQVerboseLevel
XQGetVirusCount XQReadResource
'
GONE='XQReadVirusPatternFile XQGetPatternInfo'

for f in "$MODULE" "$ENGINE"; do
  [ -r "$f" ] || { echo "FAIL: $f is not built"; exit 1; }
done

rc=0
# What the module leaves to the engine: its undefined XQ symbols.
called=$(nm -D --undefined-only "$MODULE" | awk '{print $NF}' | sed 's/@.*//' | grep '^XQ' | sort -u || true)
if [ -z "$called" ]; then
  echo "FAIL: $MODULE leaves no XQ function to the engine (linked in, or not the scan module?)"
  exit 1
fi
# Nor may the module carry an engine function of its own.
if nm -D --defined-only "$MODULE" | awk '{print $NF}' | grep -q '^XQ'; then
  echo "FAIL: $MODULE defines engine functions: $(nm -D --defined-only "$MODULE" | awk '{print $NF}' | grep '^XQ' | tr '\n' ' ')"
  rc=1
fi
unknown=$(grep -vxF -f <(tr -s ' \n' '\n\n' <<< "$ALLOWED $BESIDE" | grep .) <<< "$called" || true)
for name in $unknown; do
  echo "FAIL: $MODULE calls $name, not among the engine functions it is written against"
  rc=1
done
echo "$(wc -w <<< "$called") engine functions called by $(basename "$MODULE")"

offered=$(nm -D --defined-only "$ENGINE" | awk '{print $NF}' | sed 's/@.*//')
for name in $GONE; do
  if grep -qx -- "$name" <<< "$offered"; then
    echo "FAIL: $ENGINE still offers $name"
    rc=1
  fi
done
[ "$rc" -eq 0 ] && echo "PASS"
exit "$rc"
