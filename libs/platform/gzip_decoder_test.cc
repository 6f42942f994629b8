/*
 * Checks the decoder against data that zlib's own deflate compressed in the test. Most cases go
 * through ReadAll, which joins a fresh decoder to a source with a chosen chunk size and loops
 * until Read returns 0 or an error. The chunk sizes vary so that input and output run out at
 * different points of a member. The last two tests call Decode directly, to see what state it
 * keeps between calls.
 */
#include "libs/platform/gzip_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <string_view>

namespace kvln {
namespace {

// `text` compressed as one gzip member.
std::string Gzip(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can reach
  // Z_STREAM_END. The spare bytes are cut off by total_out afterwards.
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// A text long enough to span many deflate blocks and output buffers.
std::string SampleText() {
  std::string text;
  // 10007 is prime, so the 5000 numbers all differ (0, 7919, 5831 and so on) and no line repeats
  // another.
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i * 7919 % 10007) + " of it\n";
  return text;
}

// A source that hands out `data` at most `chunk` bytes at a time.
GzipDecoder::Source SourceOf(const std::string& data, size_t chunk) {
  // The position is shared because std::function may copy the lambda: each copy then goes on from
  // the same place. At the end of the data n is 0, which Read takes as the end.
  auto pos = std::make_shared<size_t>(0);
  return [data, chunk, pos](uint8_t* buffer, size_t capacity) -> Result<size_t> {
    const size_t n = std::min({chunk, capacity, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buffer);
    *pos += n;
    return n;
  };
}

// Everything Read yields, or its first error.
Result<std::string> ReadAll(const std::string& compressed, size_t source_chunk,
                            size_t output_size) {
  GzipDecoder decoder;
  GzipDecoder::Source source = SourceOf(compressed, source_chunk);
  std::string out;
  std::string buffer(output_size, '\0');
  for (;;) {
    Result<size_t> got =
        decoder.Read(source, reinterpret_cast<uint8_t*>(buffer.data()), buffer.size());
    if (!got.ok()) return got.error();
    // Zero means the end only because output_size is not zero; Read also returns 0 for an empty
    // buffer.
    if (*got == 0) return out;
    EXPECT_LE(*got, output_size);
    out.append(buffer, 0, *got);
  }
}

TEST(GzipDecoderTest, DecodesWhateverTheChunkSizes) {
  const std::string text = SampleText();
  const std::string compressed = Gzip(text);
  // A one-byte output makes Read return inside a member again and again, with input or decoded
  // bytes still waiting. A one-byte source makes it loop over input that yields nothing yet, such
  // as the header.
  struct Case {
    size_t source_chunk;
    size_t output_size;
  } cases[] = {{1, 1}, {1, 4096}, {7, 3}, {4096, 1}, {65536, 65536}, {1 << 20, 100}};
  for (const Case& c : cases) {
    Result<std::string> out = ReadAll(compressed, c.source_chunk, c.output_size);
    ASSERT_TRUE(out.ok()) << c.source_chunk << "/" << c.output_size << ": "
                          << out.error().message();
    EXPECT_EQ(*out, text) << c.source_chunk << "/" << c.output_size;
  }
}

TEST(GzipDecoderTest, MembersInARowAndEmptyInput) {
  // The empty member in the middle yields no bytes, yet Read must go on past it, since ReadAll
  // would take a 0 as the end. With chunks of 1 a member ends exactly where the buffer does; with
  // the whole size one buffer holds all three.
  const std::string joined = Gzip("first part, ") + Gzip("") + Gzip("second part");
  for (size_t chunk : {size_t{1}, size_t{5}, joined.size()}) {
    Result<std::string> out = ReadAll(joined, chunk, 3);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(*out, "first part, second part");
  }
  // The source ends at once and no member has begun, so Finish reports no error.
  Result<std::string> empty = ReadAll("", 16, 16);
  ASSERT_TRUE(empty.ok()) << empty.error().message();
  EXPECT_EQ(*empty, "");
}

TEST(GzipDecoderTest, RefusesCorruptAndCutOffData) {
  const std::string good = Gzip(SampleText());
  const size_t n = good.size();
  auto flipped = [&](size_t at) {
    std::string bad = good;
    bad[at] = static_cast<char>(bad[at] ^ 0x55);
    return bad;
  };
  // A gzip member ends in 8 bytes: the CRC at n - 8 to n - 5, then the length at n - 4 to n - 1.
  // So n - 6 hits the CRC and n - 2 the length, while a cut at n - 3 leaves the CRC whole and the
  // length short. Byte 2 is the method, 0x08, which the flip turns into 0x5D. Damage in the middle
  // can surface as different zlib messages, so only the prefix is expected there.
  struct Case {
    const char* name;
    std::string data;
    const char* expected;  // a part of the error text
  } cases[] = {
      {"not gzip", "plain text, not compressed at all", "incorrect header check"},
      {"bad method byte", flipped(2), "unknown compression method"},
      {"damaged deflate data", flipped(n / 2), "gzip: "},
      {"bad checksum", flipped(n - 6), "incorrect data check"},
      {"bad length", flipped(n - 2), "incorrect length check"},
      {"cut in the header", good.substr(0, 5), "unexpected end of data"},
      {"cut in the data", good.substr(0, n / 2), "unexpected end of data"},
      {"cut in the trailer", good.substr(0, n - 3), "unexpected end of data"},
      {"garbage after a member", good + "xyz", "incorrect header check"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{1}, c.data.size()}) {
      Result<std::string> out = ReadAll(c.data, chunk, 4096);
      ASSERT_FALSE(out.ok()) << c.name << " (chunk " << chunk << ")";
      EXPECT_NE(out.error().message().find(c.expected), std::string::npos)
          << c.name << ": " << out.error().message();
    }
  }
}

TEST(GzipDecoderTest, ErrorsStickAndSourceErrorsPassThrough) {
  GzipDecoder decoder;
  uint8_t out[64];
  const std::string junk = "definitely not gzip";
  Result<GzipDecoder::Progress> first =
      decoder.Decode(reinterpret_cast<const uint8_t*>(junk.data()), junk.size(), out, sizeof(out));
  ASSERT_FALSE(first.ok());
  // A valid stream afterwards does not revive a failed decoder.
  const std::string good = Gzip("x");
  Result<GzipDecoder::Progress> second =
      decoder.Decode(reinterpret_cast<const uint8_t*>(good.data()), good.size(), out, sizeof(out));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), first.error().message());
  EXPECT_FALSE(decoder.Finish().ok());

  GzipDecoder reader;
  const Error broken("connection reset");
  GzipDecoder::Source failing = [&](uint8_t*, size_t) -> Result<size_t> { return broken; };
  // A fresh decoder holds no input, so Read goes to the source first and returns its error
  // unwrapped.
  Result<size_t> got = reader.Read(failing, out, sizeof(out));
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), broken));
}

TEST(GzipDecoderTest, DecodeStopsWhenTheOutputIsFullAndResumes) {
  const std::string text = SampleText();
  const std::string compressed = Gzip(text);
  GzipDecoder decoder;
  std::string out(text.size(), '\0');
  // All input at once into a small window: output fills first, input waits.
  Result<GzipDecoder::Progress> part =
      decoder.Decode(reinterpret_cast<const uint8_t*>(compressed.data()), compressed.size(),
                     reinterpret_cast<uint8_t*>(out.data()), 100);
  ASSERT_TRUE(part.ok()) << part.error().message();
  EXPECT_EQ(part->produced, 100u);
  EXPECT_LT(part->consumed, compressed.size());
  EXPECT_FALSE(decoder.Finish().ok()) << "a member is still open";
  // The output left is exactly the rest of the text, yet the same call must also use up the
  // trailer: otherwise the consumed sum would fall short and Finish would still see an open
  // member.
  Result<GzipDecoder::Progress> rest =
      decoder.Decode(reinterpret_cast<const uint8_t*>(compressed.data()) + part->consumed,
                     compressed.size() - part->consumed,
                     reinterpret_cast<uint8_t*>(out.data()) + 100, out.size() - 100);
  ASSERT_TRUE(rest.ok()) << rest.error().message();
  EXPECT_EQ(part->consumed + rest->consumed, compressed.size());
  EXPECT_EQ(100 + rest->produced, text.size());
  EXPECT_EQ(out, text);
  EXPECT_TRUE(decoder.Finish().ok());
}

}  // namespace
}  // namespace kvln
