// Plain driver for the fuzz targets in builds without libFuzzer: feeds every file of the
// given folders (or the given files) to the target once, so the corpus is replayed by CI.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho);

static int alimentar(const std::filesystem::path& arq) {
  std::ifstream in(arq, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return 1;
}

int main(int argc, char** argv) {
  int n = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    if (std::filesystem::is_directory(p)) {
      for (auto& e : std::filesystem::recursive_directory_iterator(p)) {
        if (e.is_regular_file()) n += alimentar(e.path());
      }
    } else if (std::filesystem::exists(p)) {
      n += alimentar(p);
    }
  }
  std::printf("%d inputs replayed\n", n);
  return 0;
}
