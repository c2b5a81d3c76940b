/*
 * Reads Linux block-device and mount facts from a directory laid out like sysfs, whose root the
 * caller passes, and from a mountinfo-style table. ReadBlockDevices walks class/block and gathers
 * each device's number, size, partition start, parent disk, slaves and loop backing file, sorted
 * in natural name order. ListWholeDisks instead walks block, keeps only whole-disk names and
 * orders them by family, then by natural order. GetStorageBus classifies a device by the folders
 * of its resolved sysfs path, and the model, USB, trim and removable queries build on that or on
 * single attribute files. Every file read goes through ReadSmallTextFile, which caps the size, and
 * ParseMountInfo turns the table into MountEntry records with the octal escapes decoded.
 */
#include "DiskAccess/BlockDevices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "Base/TextConvert.h"

namespace fs = std::filesystem;

namespace {

// Size cap for one attribute file read through ReadBlockAttribute; a longer file fails the read
// and leaves the value empty.
constexpr size_t kAttributeBytes = 4096;
// Devices a layered device is read as built on, at most.
constexpr size_t kMaxSlaves = 64;
// A mount table is a few KiB; containers may make it long, never this long.
constexpr size_t kMountInfoBytes = 16u << 20;
// The model text is cut here, as the descriptor it stands for was.
constexpr size_t kModelChars = 4095;

// The root is converted from UTF-16 to UTF-8 and joined without checks, so root "/sys" and name
// "sda" give "/sys/class/block/sda"; ReadBlockAttribute is what rejects names with slashes.
std::string ClassBlockPath(std::u16string_view sysfsRoot, std::string_view name) {
  std::string path = Utf16ToUtf8(sysfsRoot);
  path += "/class/block/";
  path += name;
  return path;
}

// Attribute files end in a newline, which would make tests such as text == "1" and the whole-text
// number parsing fail if left in place.
void CutTrailingSpace(std::string& text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\0')) {
    text.pop_back();
  }
}

// The whole text must be one unsigned decimal number, because trailing characters fail the end
// check: "12\n" is rejected, and so is any value past 64 bits. On failure from_chars leaves value
// unchanged, so callers keep their default.
bool ParseU64(std::string_view text, uint64_t& value) {
  if (text.empty()) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLower(char c) { return c >= 'a' && c <= 'z'; }

// Empty text fails, so a bare prefix such as "sd" or "loop" ranks -1 in DiskFamily.
bool AllOf(std::string_view text, bool (*test)(char)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), test);
}

// The family rank of a whole-disk name in drive-number order; -1 for names that are no disk of
// ours (partitions, zram, dm-*, md*, mmcblk0boot0, nvme0c0n1...). Loop devices are ranked here and
// checked for a backing file by the caller.
int DiskFamily(std::string_view name) {
  // Each call comes after the matching starts_with test, so the substr is always in range.
  auto tail = [&](std::string_view prefix) { return name.substr(prefix.size()); };
  if (name.starts_with("sd") && AllOf(tail("sd"), IsAsciiLower)) return 0;
  if (name.starts_with("nvme")) {
    std::string_view rest = tail("nvme");
    // For nvme0n1 the rest is "0n1": the digits before and after the first 'n' give rank 1.
    // nvme0n1p1 fails on "1p1", and nvme0c0n1 fails on "0c0".
    size_t n = rest.find('n');
    if (n != std::string_view::npos && AllOf(rest.substr(0, n), IsAsciiDigit) &&
        AllOf(rest.substr(n + 1), IsAsciiDigit)) {
      return 1;
    }
    return -1;
  }
  // mmcblk0 ranks 2, while mmcblk0p1 and mmcblk0boot0 fail the all-digits test.
  if (name.starts_with("mmcblk") && AllOf(tail("mmcblk"), IsAsciiDigit)) return 2;
  if (name.starts_with("vd") && AllOf(tail("vd"), IsAsciiLower)) return 3;
  if (name.starts_with("xvd") && AllOf(tail("xvd"), IsAsciiLower)) return 4;
  if (name.starts_with("loop") && AllOf(tail("loop"), IsAsciiDigit)) return 5;
  return -1;
}

// Natural order of kernel names: digit runs compare as numbers, letter runs by length first, so
// sdz < sdaa and loop2 < loop10.
bool NaturalLess(std::string_view a, std::string_view b) {
  // Each pass takes one run of digits or non-digits from each name. Tracing sdz against sdaa: the
  // runs "sd" tie, then "z" is shorter than "aa", so the result is true.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const bool digitA = IsAsciiDigit(a[i]), digitB = IsAsciiDigit(b[j]);
    size_t endA = i, endB = j;
    while (endA < a.size() && IsAsciiDigit(a[endA]) == digitA) ++endA;
    while (endB < b.size() && IsAsciiDigit(b[endB]) == digitB) ++endB;
    std::string_view runA = a.substr(i, endA - i), runB = b.substr(j, endB - j);
    // A digit run sorts before a letter run at the same place.
    if (digitA != digitB) return digitA;
    if (digitA) {
      // Compare as numbers without converting: leading zeros away, then length, then text.
      runA.remove_prefix(std::min(runA.find_first_not_of('0'), runA.size()));
      runB.remove_prefix(std::min(runB.find_first_not_of('0'), runB.size()));
    }
    if (runA.size() != runB.size()) return runA.size() < runB.size();
    if (runA != runB) return runA < runB;
    i = endA;
    j = endB;
  }
  // When one name runs out, the one with less text left is smaller. Equal names give false, as a
  // strict ordering for std::sort needs.
  return a.size() - i < b.size() - j;
}

// Decodes the octal escapes (\040 blank, \011 tab, \012 newline, \134 backslash) of a mount table.
std::string DecodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    // The size test guarantees three characters after the backslash. A first digit of 0 to 3 keeps
    // the value at or below 255, so it fits a char; for example "\134" is 1*64+3*8+4 = 92. Any
    // other backslash is copied as it is.
    if (field[i] == '\\' && field.size() - i > 3 &&
        field[i + 1] >= '0' && field[i + 1] <= '3' && field[i + 2] >= '0' && field[i + 2] <= '7' &&
        field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// Only blanks separate fields, and runs of blanks yield no empty field.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The path of a device's sysfs directory inside the device tree, relative to the tree's root
// (so nothing above the root, such as the folder a fake tree sits in, is looked at).
std::vector<std::string> DevicePathComponents(std::u16string_view sysfsRoot, std::string_view name) {
  // Both paths are canonicalized because class/block/<name> is a symlink into the devices folders.
  // Any error, or a device that resolves outside the root (the relative path starts with ".."),
  // gives an empty list, which GetStorageBus reports as Unknown.
  std::error_code error;
  fs::path root = fs::canonical(fs::path(Utf16ToUtf8(sysfsRoot)), error);
  if (error) return {};
  fs::path device = fs::canonical(fs::path(ClassBlockPath(sysfsRoot, name)), error);
  if (error) return {};
  fs::path relative = device.lexically_relative(root);
  std::vector<std::string> parts;
  for (const fs::path& part : relative) parts.push_back(part.string());
  if (!parts.empty() && parts.front() == "..") return {};
  return parts;
}

// A digit must follow the prefix, so "usb2", "host6" and "ata1" match, but "usbmisc" does not.
bool StartsWithThenDigit(std::string_view text, std::string_view prefix) {
  return text.size() > prefix.size() && text.starts_with(prefix) && IsAsciiDigit(text[prefix.size()]);
}

}  // namespace

// Reads until end of file and retries reads interrupted by signals. On any failure the text is
// cleared, so callers never see a partial file.
bool ReadSmallTextFile(const std::string& path, std::string& text, size_t maxBytes) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    if (n == 0) break;
    // Testing n against the room left, rather than adding, cannot overflow, because text.size()
    // never exceeds maxBytes.
    if (static_cast<size_t>(n) > maxBytes - text.size()) {
      ok = false;  // longer than anything this file may hold
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok) text.clear();
  return ok;
}

// For example, "8:0" gives major 8 and minor 0. An empty side, "8:0\n", or a part over 32 bits
// fails and leaves out unchanged.
bool ParseBlockDevNumber(std::string_view text, BlockDevNumber& out) {
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  uint64_t major = 0, minor = 0;
  if (!ParseU64(text.substr(0, colon), major) || !ParseU64(text.substr(colon + 1), minor)) return false;
  if (major > UINT32_MAX || minor > UINT32_MAX) return false;
  out.major = static_cast<uint32_t>(major);
  out.minor = static_cast<uint32_t>(minor);
  return true;
}

// The attribute may contain slashes ("loop/backing_file", "device/model") to reach subfolders;
// only the block name is checked.
bool ReadBlockAttribute(std::u16string_view sysfsRoot, std::string_view blockName,
                        std::string_view attribute, std::string& value) {
  // A name with a slash would leave the class/block folder.
  if (blockName.empty() || blockName.find('/') != std::string_view::npos || blockName == "." ||
      blockName == "..") {
    return false;
  }
  std::string path = ClassBlockPath(sysfsRoot, blockName);
  path += '/';
  path += attribute;
  if (!ReadSmallTextFile(path, value, kAttributeBytes)) return false;
  CutTrailingSpace(value);
  return true;
}

std::vector<BlockDeviceEntry> ReadBlockDevices(std::u16string_view sysfsRoot) {
  std::vector<BlockDeviceEntry> entries;
  std::error_code error;
  fs::directory_iterator it(fs::path(Utf16ToUtf8(sysfsRoot)) / "class" / "block", error);
  if (error) return entries;
  // Entries without a readable, parsable dev number are skipped.
  for (const fs::directory_entry& item : it) {
    BlockDeviceEntry entry;
    entry.name = item.path().filename().string();
    std::string text;
    if (!ReadBlockAttribute(sysfsRoot, entry.name, "dev", text) ||
        !ParseBlockDevNumber(text, entry.number)) {
      continue;
    }
    // A missing or unparsable size leaves sectorCount at its default.
    if (ReadBlockAttribute(sysfsRoot, entry.name, "size", text)) ParseU64(text, entry.sectorCount);
    std::string partition;
    // Only the presence of the partition file counts; its contents are ignored.
    entry.isPartition = ReadBlockAttribute(sysfsRoot, entry.name, "partition", partition);
    if (entry.isPartition) {
      if (ReadBlockAttribute(sysfsRoot, entry.name, "start", text)) ParseU64(text, entry.startSector);
      // A partition's directory sits inside its disk's directory.
      fs::path resolved = fs::canonical(item.path(), error);
      // For example, sda1 resolves to a path ending in .../sda/sda1, so its parent is "sda". On
      // failure parentName stays empty.
      if (!error) entry.parentName = resolved.parent_path().filename().string();
      error.clear();
    }
    fs::directory_iterator slaves(item.path() / "slaves", error);
    // The loop stops at kMaxSlaves names or at the first iteration error.
    for (; !error && slaves != fs::directory_iterator() && entry.slaves.size() < kMaxSlaves; slaves.increment(error)) {
      entry.slaves.push_back(slaves->path().filename().string());
    }
    // A missing slaves folder is the usual case, so its error is dropped.
    error.clear();
    std::string backing;
    struct stat backingStat {};
    // The backing file's device and inode are stored; if it is itself a block device node, its
    // major and minor are kept as well.
    if (ReadBlockAttribute(sysfsRoot, entry.name, "loop/backing_file", backing) && !backing.empty() &&
        stat(backing.c_str(), &backingStat) == 0) {
      entry.backingDevice = backingStat.st_dev;
      entry.backingInode = backingStat.st_ino;
      if (S_ISBLK(backingStat.st_mode)) entry.backingBlock = {major(backingStat.st_rdev), minor(backingStat.st_rdev)};
    }
    entries.push_back(std::move(entry));
  }
  // The sort is by name only, giving sda, sdb, sdaa, with no family grouping.
  std::sort(entries.begin(), entries.end(),
            [](const BlockDeviceEntry& a, const BlockDeviceEntry& b) { return NaturalLess(a.name, b.name); });
  return entries;
}

// Reads the block folder rather than class/block. For example, sdb, nvme0n1 and sda come back as
// sda, sdb, nvme0n1.
std::vector<std::string> ListWholeDisks(std::u16string_view sysfsRoot) {
  std::vector<std::pair<int, std::string>> disks;
  std::error_code error;
  fs::directory_iterator it(fs::path(Utf16ToUtf8(sysfsRoot)) / "block", error);
  if (error) return {};
  for (const fs::directory_entry& item : it) {
    std::string name = item.path().filename().string();
    int family = DiskFamily(name);
    if (family < 0) continue;
    if (family == 5) {
      // An unbound loop device has nothing behind it.
      std::string backing;
      if (!ReadBlockAttribute(sysfsRoot, name, "loop/backing_file", backing) || backing.empty()) continue;
    }
    disks.emplace_back(family, std::move(name));
  }
  std::sort(disks.begin(), disks.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return NaturalLess(a.second, b.second);
  });
  std::vector<std::string> names;
  names.reserve(disks.size());
  for (auto& disk : disks) names.push_back(std::move(disk.second));
  return names;
}

// Each test scans every path part, so the order of the tests decides. A path holding both usb2 and
// host6 is Usb, because that test runs first.
StorageBus GetStorageBus(std::u16string_view sysfsRoot, std::string_view blockName) {
  std::vector<std::string> parts = DevicePathComponents(sysfsRoot, blockName);
  if (parts.empty()) return StorageBus::Unknown;
  auto any = [&](auto test) { return std::any_of(parts.begin(), parts.end(), test); };
  // Tested from the outermost bridge inwards: a USB card reader or NVMe enclosure is USB.
  if (any([](const std::string& p) { return StartsWithThenDigit(p, "usb"); })) return StorageBus::Usb;
  if (any([](const std::string& p) { return StartsWithThenDigit(p, "nvme"); })) return StorageBus::Nvme;
  if (any([](const std::string& p) { return StartsWithThenDigit(p, "mmc"); })) return StorageBus::Sd;
  if (any([](const std::string& p) { return StartsWithThenDigit(p, "ata"); })) return StorageBus::Ata;
  // SCSI hosts: SAS, iSCSI, virtio-scsi and the like.
  if (any([](const std::string& p) { return StartsWithThenDigit(p, "host"); })) return StorageBus::Scsi;
  if (any([](const std::string& p) { return StartsWithThenDigit(p, "virtio"); })) return StorageBus::Virtio;
  // Devices with no bus folder that lie under devices/virtual, such as loop0, are Virtual.
  if (parts.size() > 1 && parts[0] == "devices" && parts[1] == "virtual") return StorageBus::Virtual;
  return StorageBus::Unknown;
}

bool GetStorageModel(std::u16string_view sysfsRoot, std::string_view blockName, std::u16string& model) {
  // Virtio, Virtual and Unknown devices report no model.
  switch (GetStorageBus(sysfsRoot, blockName)) {
    case StorageBus::Scsi:
    case StorageBus::Ata:
    case StorageBus::Usb:
    case StorageBus::Sd:
    case StorageBus::Nvme:
      break;
    default:
      return false;
  }
  std::string vendor, product;
  ReadBlockAttribute(sysfsRoot, blockName, "device/vendor", vendor);
  // SCSI and NVMe devices name their product "model", SD and MMC cards "name".
  if (!ReadBlockAttribute(sysfsRoot, blockName, "device/model", product)) {
    ReadBlockAttribute(sysfsRoot, blockName, "device/name", product);
  }
  // The vendor is trimmed and followed by one blank when it is not empty. For example, vendor
  // "ATA" and product "Disk 1" give "ATA Disk 1".
  std::string text = vendor;
  CutTrailingSpace(text);
  if (!text.empty()) text += ' ';
  if (!product.empty()) {
    text += product;
    CutTrailingSpace(text);
  }
  if (text.empty()) return false;
  // The cut counts bytes of the UTF-8 text before conversion.
  if (text.size() > kModelChars) text.resize(kModelChars);
  model = Utf8ToUtf16(text);
  return true;
}

bool IsUsbStorage(std::u16string_view sysfsRoot, std::string_view blockName) {
  return GetStorageBus(sysfsRoot, blockName) == StorageBus::Usb;
}

bool IsTrimEnabled(std::u16string_view sysfsRoot, std::string_view blockName) {
  std::string text;
  uint64_t bytes = 0;
  // A missing file, an unparsable value or 0 all mean no discard support.
  return ReadBlockAttribute(sysfsRoot, blockName, "queue/discard_max_bytes", text) &&
         ParseU64(text, bytes) && bytes != 0;
}

bool IsRemovableMedia(std::u16string_view sysfsRoot, std::string_view blockName) {
  std::string text;
  if (ReadBlockAttribute(sysfsRoot, blockName, "removable", text) && text == "1") return true;
  // Besides the removable flag, an SD-bus device whose device/type reads "SD" also counts as
  // removable.
  return GetStorageBus(sysfsRoot, blockName) == StorageBus::Sd &&
         ReadBlockAttribute(sysfsRoot, blockName, "device/type", text) && text == "SD";
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> entries;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::vector<std::string_view> fields = SplitFields(text.substr(start, end - start));
    // The start moves past the newline, so a last line without one is still parsed.
    start = end + 1;
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (fields.size() < 8) continue;
    // The search starts at index 6 because the optional fields begin there. A line without "-", or
    // without a type and source after it, is dropped.
    auto dash = std::find(fields.begin() + 6, fields.end(), std::string_view("-"));
    if (dash == fields.end() || fields.end() - dash < 3) continue;
    MountEntry entry;
    if (!ParseBlockDevNumber(fields[2], entry.number)) continue;
    // The id parse is unchecked, so an unparsable id keeps the default.
    std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), entry.id);
    entry.root = DecodeMountField(fields[3]);
    entry.mountPoint = DecodeMountField(fields[4]);
    entry.fsType = DecodeMountField(dash[1]);
    entry.source = DecodeMountField(dash[2]);
    // Split before decoding: a comma inside a value (a folder's name) is escaped.
    if (fields.end() - dash > 3) {
      const std::string_view options = dash[3];
      // Allowing from to reach options.size() handles the last piece. Empty pieces, as in "rw,,x",
      // are skipped.
      for (size_t from = 0; from <= options.size();) {
        const size_t comma = std::min(options.find(',', from), options.size());
        if (comma > from) entry.superOptions.push_back(DecodeMountField(options.substr(from, comma - from)));
        from = comma + 1;
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool MountOption(const MountEntry& entry, std::string_view key, std::string& value) {
  for (const std::string& option : entry.superOptions) {
    // The character after the key must be '=', so key "subvol" does not match "subvolid=5".
    // Options without a value never match, and the first match wins.
    if (option.size() > key.size() && option.compare(0, key.size(), key) == 0 && option[key.size()] == '=') {
      value = option.substr(key.size() + 1);
      return true;
    }
  }
  return false;
}

// On a read failure, including a table longer than kMountInfoBytes, out is left untouched.
bool ReadMountInfo(std::u16string_view path, std::vector<MountEntry>& out) {
  std::string text;
  if (!ReadSmallTextFile(Utf16ToUtf8(path), text, kMountInfoBytes)) return false;
  out = ParseMountInfo(text);
  return true;
}
