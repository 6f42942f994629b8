// SHA-256 (FIPS 180-4) of bytes in memory, written here so that both builds
// compute it with the same code and link nothing more for it.
#ifndef KVLN_BASE_SHA256_H_
#define KVLN_BASE_SHA256_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvln {

// A digest, fed in pieces. Holds no resources; one thread at a time.
class Sha256 {
 public:
  Sha256();

  // Adds the next `size` bytes.
  void Update(const uint8_t* data, size_t size);
  // The digest of everything added; the object is spent afterwards.
  std::array<uint8_t, 32> Finish();

 private:
  void Block(const uint8_t* block);

  std::array<uint32_t, 8> state_;
  std::array<uint8_t, 64> pending_{};
  size_t pending_size_ = 0;
  uint64_t total_ = 0;  // bytes added
};

// `digest` in 64 lower-case hex digits.
std::string Sha256Hex(const std::array<uint8_t, 32>& digest);

// The digest of `size` bytes at `data` in 64 lower-case hex digits.
std::string Sha256Hex(const uint8_t* data, size_t size);

}  // namespace kvln

#endif  // KVLN_BASE_SHA256_H_
