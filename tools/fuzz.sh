#!/usr/bin/env bash
# Builds the libFuzzer targets of the patching engine, the portal and release signatures with clang,
# AddressSanitizer and UBSan, then runs them one after the other.
#   bash tools/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]      (default 60 s, every target)
# Targets: zip_reader inflate bunzip unlzma unlzma2 bsdiff items portal_request portal_query
# studio_request tracker_scrape torrent_signature encrypted_file. Corpora grow in build-fuzz/corpus/<target>; crash inputs land in
# build-fuzz/crashes/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(zip_reader inflate bunzip unlzma unlzma2 bsdiff items portal_request portal_query
                                          studio_request tracker_scrape torrent_signature encrypted_file)
bash scripts/setup --fuzz

cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DKELM_FUZZ=ON -DKELM_BUILD_TESTS=OFF >/dev/null
ninja -C build-fuzz -j2 $(printf 'fuzz_%s ' "${targets[@]}")

python3 fuzz/make_seeds.py build-fuzz/seeds
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" "build-fuzz/crashes/$t"
  echo "== fuzz_$t for ${seconds}s"
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 \
    -max_len=65536 -print_final_stats=1 -artifact_prefix="build-fuzz/crashes/$t/" \
    "build-fuzz/corpus/$t" "build-fuzz/seeds/$t" 2>&1 | tee "build-fuzz/fuzz_$t.log" | tail -n 12
done
