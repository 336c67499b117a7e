/*
 * Builds BSDIFF40 patches. The old data are suffix-sorted once. MakeBsdiff then walks the new
 * data, using Search to find the longest old match at each position and scoring it against the
 * offset already in use to decide where a new match begins. Each match becomes a control triple
 * (bytes to add, bytes to copy, seek in old). Byte differences go to the diff block and unmatched
 * bytes to the extra block; each block is compressed by Bzip2 and framed by a header written with
 * PutOffset. AppendCrcTrailer is applied afterwards to the finished patch.
 */
#include "mkpatch/bsdiff_generator.h"

#include <bzlib.h>
#include <divsufsort.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace mkpatch {
namespace {

using Index = std::int64_t;

// Counts equal leading bytes and stops at the shorter span; for example, "abcx" against "abcy"
// gives 3.
Index MatchLength(const std::uint8_t* a, Index a_size, const std::uint8_t* b, Index b_size) {
  const Index n = std::min(a_size, b_size);
  Index i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// The longest match of `target` among the old file's suffixes sa[start..end].
Index Search(const std::vector<saidx_t>& sa, std::span<const std::uint8_t> old_data,
             const std::uint8_t* target, Index target_size, Index start, Index end, Index& pos) {
  const auto old_size = static_cast<Index>(old_data.size());
  // Binary search until start and end are adjacent. A suffix that compares equal over the shared
  // length moves end down, so the target ends up sorted between sa[start] and sa[end].
  while (end - start >= 2) {
    const Index middle = start + (end - start) / 2;
    const Index at = sa[static_cast<std::size_t>(middle)];
    // The compare is limited to the bytes left in the old data, so memcmp never reads past its
    // end.
    const Index n = std::min(old_size - at, target_size);
    if (std::memcmp(old_data.data() + at, target, static_cast<std::size_t>(n)) < 0)
      start = middle;
    else
      end = middle;
  }
  // The longest match lies at one of the two neighbouring suffixes, so only these are measured; on
  // a tie the one at end wins.
  const Index a = sa[static_cast<std::size_t>(start)];
  const Index b = sa[static_cast<std::size_t>(end)];
  const Index x = MatchLength(old_data.data() + a, old_size - a, target, target_size);
  const Index y = MatchLength(old_data.data() + b, old_size - b, target, target_size);
  if (x > y) {
    pos = a;
    return x;
  }
  pos = b;
  return y;
}

}  // namespace

void PutOffset(std::vector<std::uint8_t>& out, std::int64_t value) {
  // The magnitude is written little-endian in 8 bytes and the sign goes into the top bit of the
  // last byte; for example, -5 gives 05 00 00 00 00 00 00 80.
  std::uint64_t magnitude = value < 0 ? static_cast<std::uint64_t>(-value) : static_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(magnitude & 0xFF));
    magnitude >>= 8;
  }
  if (value < 0) out.back() |= 0x80;
}

std::vector<std::uint8_t> Bzip2(std::span<const std::uint8_t> data) {
  bz_stream bz{};
  // Block size 9 is the 900k setting, verbosity is 0, and work factor 0 selects bzip2's default.
  if (BZ2_bzCompressInit(&bz, 9, 0, 0) != BZ_OK) throw std::runtime_error("bzip2 init");
  // Starts about 1% plus 1 KiB above the input size, and doubles whenever the output fills the
  // buffer.
  std::vector<std::uint8_t> out(data.size() + data.size() / 100 + 1024);
  bz.next_in = const_cast<char*>(reinterpret_cast<const char*>(data.data()));
  bz.avail_in = static_cast<unsigned>(data.size());
  std::size_t produced = 0;
  int ret;
  do {
    if (produced == out.size()) out.resize(out.size() * 2);
    bz.next_out = reinterpret_cast<char*>(out.data() + produced);
    bz.avail_out = static_cast<unsigned>(out.size() - produced);
    const unsigned before = bz.avail_out;
    // With BZ_FINISH, BZ_FINISH_OK means output is still pending, so the loop repeats until
    // another code such as BZ_STREAM_END comes back.
    ret = BZ2_bzCompress(&bz, BZ_FINISH);
    produced += before - bz.avail_out;
  } while (ret == BZ_FINISH_OK);
  // The stream is released before the result is checked, so it is freed on failure too.
  BZ2_bzCompressEnd(&bz);
  if (ret != BZ_STREAM_END) throw std::runtime_error("bzip2 compression failed");
  out.resize(produced);
  return out;
}

std::vector<std::uint8_t> MakeBsdiff(std::span<const std::uint8_t> old_data,
                                     std::span<const std::uint8_t> new_data) {
  const auto old_size = static_cast<Index>(old_data.size());
  const auto new_size = static_cast<Index>(new_data.size());
  // Caps both sizes at 2^31-1, so the size cast to saidx_t for divsufsort stays within a signed
  // 32-bit range.
  if (old_size > 0x7FFFFFFF || new_size > 0x7FFFFFFF) throw std::length_error("file too large");

  // With empty old data no sort is run, and Search is skipped (length 0), so every new byte ends
  // up in the extra block.
  std::vector<saidx_t> sa(old_data.size() + 1);
  if (old_size > 0 && divsufsort(old_data.data(), sa.data(), static_cast<saidx_t>(old_size)) != 0)
    throw std::runtime_error("suffix sort failed");

  std::vector<std::uint8_t> control, diff, extra;
  diff.reserve(new_data.size());
  const std::uint8_t* o = old_data.data();
  const std::uint8_t* n = new_data.data();

  // scan and pos are the current match in new and old; last_scan and last_pos are where the
  // previous match's region starts; last_offset is that match's pos - scan.
  Index scan = 0, length = 0, pos = 0, last_scan = 0, last_pos = 0, last_offset = 0;
  while (scan < new_size) {
    Index old_score = 0;
    // Skips past the previous match. scsc marks how far old_score has already been counted, so
    // each new byte is scored at most once.
    Index scsc = scan += length;
    for (; scan < new_size; ++scan) {
      length = old_size > 0 ? Search(sa, old_data, n + scan, new_size - scan, 0, old_size - 1, pos) : 0;
      // old_score counts bytes in [scan, scan+length) that already match under the previous
      // offset.
      for (; scsc < scan + length; ++scsc)
        if (scsc + last_offset < old_size && o[scsc + last_offset] == n[scsc]) ++old_score;
      // Stops when the found match merely equals the old alignment, or beats it by more than 8
      // bytes. For example, length 20 against old_score 10 stops, while 15 against 10 keeps
      // scanning.
      if ((length == old_score && length != 0) || length > old_score + 8) break;
      // Drops this position's contribution before scan advances, keeping the window of scores
      // aligned.
      if (scan + last_offset < old_size && o[scan + last_offset] == n[scan]) --old_score;
    }
    // A match no better than the old alignment is skipped over and the search goes on; reaching
    // the end of the new data always falls through, so the last stretch is emitted.
    if (length == old_score && scan != new_size) continue;

    // Extend the previous match forwards and this one backwards, then split their overlap.
    Index s = 0, best = 0, forward = 0;
    // Grows the previous match forward to the length that maximises 2*matches - length, which
    // means keeping stretches where more than half of the bytes agree.
    for (Index i = 0; last_scan + i < scan && last_pos + i < old_size;) {
      if (o[last_pos + i] == n[last_scan + i]) ++s;
      ++i;
      if (s * 2 - i > best * 2 - forward) {
        best = s;
        forward = i;
      }
    }
    Index backward = 0;
    // Backward growth is only needed when a next match was found before the end of the new data.
    if (scan < new_size) {
      s = 0;
      best = 0;
      for (Index i = 1; scan >= last_scan + i && pos >= i; ++i) {
        if (o[pos - i] == n[scan - i]) ++s;
        if (s * 2 - i > best * 2 - backward) {
          best = s;
          backward = i;
        }
      }
    }
    // When the forward and backward stretches overlap in the new data, each overlapping byte is
    // given to whichever alignment matches more of them up to the chosen split point.
    if (last_scan + forward > scan - backward) {
      const Index overlap = (last_scan + forward) - (scan - backward);
      s = 0;
      best = 0;
      Index split = 0;
      for (Index i = 0; i < overlap; ++i) {
        if (n[last_scan + forward - overlap + i] == o[last_pos + forward - overlap + i]) ++s;
        if (n[scan - backward + i] == o[pos - backward + i]) --s;
        if (s > best) {
          best = s;
          split = i + 1;
        }
      }
      // Both stretches are cut to meet at the split. For example, with overlap 4 and split 1,
      // forward shrinks by 3 and backward by 1.
      forward += split - overlap;
      backward -= split;
    }

    // Diff bytes are new minus old, modulo 256, over the forward stretch.
    for (Index i = 0; i < forward; ++i)
      diff.push_back(static_cast<std::uint8_t>(n[last_scan + i] - o[last_pos + i]));
    // The bytes between the end of the forward stretch and the start of the backward stretch have
    // no old counterpart and are stored verbatim.
    const Index extra_length = (scan - backward) - (last_scan + forward);
    extra.insert(extra.end(), n + last_scan + forward, n + last_scan + forward + extra_length);
    PutOffset(control, forward);
    PutOffset(control, extra_length);
    // The seek moves the old position from the end of the forward stretch to the start of the next
    // match, and may be negative.
    PutOffset(control, (pos - backward) - (last_pos + forward));

    // The next round's previous match begins where this backward stretch begins.
    last_scan = scan - backward;
    last_pos = pos - backward;
    last_offset = pos - scan;
  }

  const std::vector<std::uint8_t> control_block = Bzip2(control);
  const std::vector<std::uint8_t> diff_block = Bzip2(diff);
  const std::vector<std::uint8_t> extra_block = Bzip2(extra);
  // The header holds the magic, the compressed control and diff sizes and the new size; the extra
  // block's size is whatever follows the diff block.
  std::vector<std::uint8_t> patch = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  PutOffset(patch, static_cast<std::int64_t>(control_block.size()));
  PutOffset(patch, static_cast<std::int64_t>(diff_block.size()));
  PutOffset(patch, new_size);
  patch.insert(patch.end(), control_block.begin(), control_block.end());
  patch.insert(patch.end(), diff_block.begin(), diff_block.end());
  patch.insert(patch.end(), extra_block.begin(), extra_block.end());
  return patch;
}

void AppendCrcTrailer(std::vector<std::uint8_t>& patch, std::span<const std::uint8_t> old_data,
                      std::span<const std::uint8_t> new_data, int mode) {
  auto put = [&patch](std::uint32_t crc) {
    for (int i = 0; i < 4; ++i) patch.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
  };
  // Each CRC is written little-endian from an initial value of 0. Mode 2 writes the new CRC and
  // then the old one, mode 1 only the old one, and other modes write nothing.
  if (mode == 2) put(static_cast<std::uint32_t>(crc32_z(0, new_data.data(), new_data.size())));
  if (mode >= 1) put(static_cast<std::uint32_t>(crc32_z(0, old_data.data(), old_data.size())));
}

}  // namespace mkpatch
