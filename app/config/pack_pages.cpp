// Build tool: compresses one page with brotli for the program's embedded page table.
#include <brotli/encode.h>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

// Exits with 2 for a wrong argument count, 1 when reading, compressing or writing fails, and 0 on
// success, so a build step can stop on a failure.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vellora_pack_pages IN OUT\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vellora_pack_pages: cannot read %s\n", argv[1]);
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  const std::string plain = text.str();
  std::vector<uint8_t> packed(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  // Goes in as the room in the buffer and comes back as the number of bytes produced; just that
  // many are written out.
  size_t packed_size = packed.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             plain.size(), reinterpret_cast<const uint8_t*>(plain.data()),
                             &packed_size, packed.data())) {
    std::fprintf(stderr, "vellora_pack_pages: cannot compress %s\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(packed.data()), std::streamsize(packed_size));
  // A file that could not be opened is noticed here too, because the stream's error state sticks.
  if (!out) {
    std::fprintf(stderr, "vellora_pack_pages: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
