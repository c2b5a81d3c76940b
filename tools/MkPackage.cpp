// Builds the configuration package "Recovery.dat" and the header with its check values.
//
//   unearth_mkpackage --out Recovery.dat --header PackageCheck.h
//                     [--text MEMBER=FILE]...   UTF-8 text, stored as UTF-16LE with CR LF lines
//                     [--file MEMBER=FILE]...   stored as it is
//                     [--tree PREFIX=FOLDER]... every file below FOLDER as PREFIX/relative/path
//
// The same inputs always give the same bytes.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "ConfigPackage.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes, so an empty file gives an empty vector; a file that cannot be
// opened throws, which main turns into exit status 1.
std::vector<uint8_t> ReadFileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes to PATH.tmp and renames it onto the path only when the stream, checked after close so
// that a failed flush counts, reports no error.
void WriteWhole(const fs::path& path, const std::vector<uint8_t>& bytes) {
  const fs::path temp = path.string() + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

// Splits at the first '=', so the path may itself hold '=': "a=b=c" gives name "a" and path "b=c".
// An empty name or an empty path throws.
std::pair<std::string, std::string> SplitArg(const std::string& arg) {
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0 || eq + 1 == arg.size())
    throw std::runtime_error("expected NAME=PATH, got " + arg);
  return {arg.substr(0, eq), arg.substr(eq + 1)};
}

// Takes regular files only, named with forward slashes: FOLDER/Dlg/x.bmp under prefix "Skin"
// becomes "Skin/Dlg/x.bmp". The directory order does not matter, since BuildPlainPackage sorts
// members by name.
void AddTree(std::vector<ZipMember>& members, const std::string& prefix, const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = fs::relative(entry.path(), folder).generic_string();
    members.push_back({prefix + "/" + rel, ReadFileBytes(entry.path())});
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    fs::path outPath;
    fs::path headerPath;
    std::vector<ZipMember> members;
    for (int i = 1; i < argc; ++i) {
      const std::string opt = argv[i];
      // Every option takes the next argument as its value, so an option given last throws, and a
      // repeated --out or --header keeps the last value.
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + opt);
      const std::string value = argv[++i];
      if (opt == "--out") {
        outPath = value;
      } else if (opt == "--header") {
        headerPath = value;
      } else if (opt == "--text") {
        auto [name, path] = SplitArg(value);
        const std::vector<uint8_t> utf8 = ReadFileBytes(path);
        // MakeConfigText throws when the file is not UTF-8.
        members.push_back({name, MakeConfigText(std::string(utf8.begin(), utf8.end()))});
      } else if (opt == "--file") {
        auto [name, path] = SplitArg(value);
        members.push_back({name, ReadFileBytes(path)});
      } else if (opt == "--tree") {
        auto [prefix, path] = SplitArg(value);
        AddTree(members, prefix, path);
      } else {
        throw std::runtime_error("unknown option " + opt);
      }
    }
    if (outPath.empty() || headerPath.empty()) throw std::runtime_error("--out and --header are required");
    // Names must be unique across --text, --file and --tree together; the pairwise check throws on
    // the first duplicate.
    for (size_t a = 0; a < members.size(); ++a)
      for (size_t b = a + 1; b < members.size(); ++b)
        if (members[a].name == members[b].name)
          throw std::runtime_error("member given twice: " + members[a].name);

    // No scramble is passed, so ScramblePackage derives one from the plain archive's MD5. The
    // members are moved in and are not used after this.
    const BuiltPackage package = ScramblePackage(BuildPlainPackage(std::move(members)));
    // The package is written before the header, so a failure while writing the package leaves the
    // header file as it was.
    WriteWhole(outPath, package.stored);
    const std::string header = PackageCheckHeader(package);
    WriteWhole(headerPath, std::vector<uint8_t>(header.begin(), header.end()));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "unearth_mkpackage: " << e.what() << "\n";
    return 1;
  }
}
