// Whole files read in one go, 1 MiB at a time. Stream iterators read byte by byte, which the
// unoptimised sanitizer builds make hundreds of times slower on disk images.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <istream>

// What is left of `in`, into a std::string or a vector of bytes.
template <class Container>
Container SlurpStream(std::istream& in) {
  constexpr size_t kStep = size_t{1} << 20;
  Container out;
  while (in) {
    const size_t at = out.size();
    out.resize(at + kStep);
    in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(kStep));
    out.resize(at + static_cast<size_t>(in.gcount()));
  }
  return out;
}

// The whole content of a file; empty when it cannot be read.
template <class Container>
Container SlurpFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return SlurpStream<Container>(in);
}
