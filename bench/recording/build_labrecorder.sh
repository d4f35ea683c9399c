#!/usr/bin/env bash
# Builds LabRecorderCLI, the comparison recorder of the recording benchmarks, from LabRecorder's
# own sources (src/clirecorder.cpp, src/recording.cpp, xdfwriter/) against liblsl's headers and
# the liblsl.so.2 the hub uses. Downloads nothing: give it the two source trees.
#
#   bench/recording/build_labrecorder.sh LABRECORDER_SRC LIBLSL_SRC [OUT]
#
# LABRECORDER_SRC: a checkout of github.com/labstreaminglayer/App-LabRecorder;
# LIBLSL_SRC: a checkout of github.com/sccn/liblsl (only its include/ is used);
# OUT: the binary (default build/bench/LabRecorderCLI).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
lr=${1:?LabRecorder sources}
lsl=${2:?liblsl sources}
out=${3:-$root/build/bench/LabRecorderCLI}
mkdir -p "$(dirname "$out")"
cp "$root/.deps/lsl/liblsl.so.2" "$(dirname "$out")/"
g++ -O2 -std=c++17 -DNDEBUG -I "$lsl/include" -I "$lr/src" -I "$lr/xdfwriter" \
    "$lr/src/clirecorder.cpp" "$lr/src/recording.cpp" "$lr/xdfwriter/xdfwriter.cpp" \
    "$(dirname "$out")/liblsl.so.2" -Wl,-rpath,'$ORIGIN' -pthread -o "$out"
echo "$out"
