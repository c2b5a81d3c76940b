#include "Recover/TargetLayers.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/loop.h>
#include <linux/major.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <utility>

#include "Base/Format.h"
#include "Base/LanguageTable.h"
#include "Base/TextConvert.h"
#include "DiskAccess/Devices.h"
#include "Recover/FuseBacking.h"
#include "Recover/TargetPlace.h"

namespace {

// Steps down from a place (a layer takes three or four: its mount, its device, its file; a loop
// device of an image on an overlay whose upper folder is on a FUSE file system...), and steps of
// one walk in all: a walk that needs more is refused.
constexpr size_t kMaxWalkDepth = 64;
constexpr size_t kMaxLayerSteps = 1024;
// Bounds on the look at /sys/fs/btrfs: file systems and members of one.
constexpr size_t kMaxBtrfsFileSystems = 4096;
constexpr size_t kMaxBtrfsMembers = 1024;

BlockDevNumber NumberOf(uint64_t dev) { return {major(dev), minor(dev)}; }

const BlockDeviceEntry* FindDevice(BlockDevNumber number, const std::vector<BlockDeviceEntry>& devices) {
  for (const BlockDeviceEntry& e : devices) {
    if (e.number == number) return &e;
  }
  return nullptr;
}

BlockDevNumber DiskOf(BlockDevNumber device, const std::vector<BlockDeviceEntry>& devices) {
  for (const BlockDeviceEntry& e : devices) {
    if (!(e.number == device)) continue;
    if (!e.isPartition) return device;
    for (const BlockDeviceEntry& parent : devices) {
      if (parent.name == e.parentName) return parent.number;
    }
    return device;
  }
  return device;
}

// File systems whose data is kept in memory or made up by the kernel: nothing written there
// reaches a disk.
bool KeepsNoStorage(std::string_view type) {
  static constexpr std::string_view kTypes[] = {
      "tmpfs",   "ramfs",      "devtmpfs", "proc",     "sysfs",   "devpts",      "mqueue",     "hugetlbfs",
      "cgroup",  "cgroup2",    "securityfs", "debugfs", "tracefs", "configfs",   "fusectl",    "bpf",
      "binfmt_misc", "pstore", "efivarfs", "autofs",   "rpc_pipefs", "nsfs",     "selinuxfs"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

// Network file systems: their data is kept on another machine (or the host of a virtual one).
bool KeepsDataElsewhere(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"nfs",  "nfs4",  "cifs",      "smb3",   "smbfs", "ncpfs",
                                                "9p",   "ceph",  "afs",       "coda",   "lustre", "glusterfs",
                                                "virtiofs", "davfs"};
  return std::find(std::begin(kTypes), std::end(kTypes), type) != std::end(kTypes);
}

bool IsAbsolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// The file a loop device reads: by the kernel's own numbers, asked of its node (they hold also for
// a file that was deleted, renamed or lies in another mount namespace), else by the path sysfs
// names. `path` gets that path without the " (deleted)" the kernel adds to a deleted one. False
// for a loop device bound to no file.
bool LoopBackingFile(const BlockDeviceEntry& e, const DeviceSources& sources, FileId& file, std::string& path) {
  path.clear();
  if (ReadBlockAttribute(sources.sysfsRoot, e.name, "loop/backing_file", path)) {
    static constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
      path.resize(path.size() - kDeleted.size());
  }
  if (e.number.major == LOOP_MAJOR) {
    // Only the node that is this very device: a fake tree's names lead to no device of this machine.
    const std::string node = Utf16NameToUtf8(sources.devRoot) + "/" + e.name;
    struct stat st {};
    if (stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && NumberOf(st.st_rdev) == e.number) {
      const int fd = open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct loop_info64 info {};
      const bool told = fd >= 0 && ioctl(fd, LOOP_GET_STATUS64, &info) == 0;
      if (fd >= 0) close(fd);
      if (told && info.lo_inode != 0) {
        file = {info.lo_device, info.lo_inode};
        return true;
      }
    }
  }
  if (e.backingInode == 0) return false;
  file = {e.backingDevice, e.backingInode};
  return true;
}

struct PathFacts {
  mode_t mode = 0;
  uint64_t device = 0;      // the file system's
  uint64_t inode = 0;
  BlockDevNumber rdev;      // a block device's own number
  uint64_t mountId = 0;     // 0 when the kernel does not tell
};

// What `path` is (links followed, /proc's descriptor links too), with the mount it lies in.
bool LookUp(const std::string& path, PathFacts& facts) {
  struct statx sx {};
  if (statx(AT_FDCWD, path.c_str(), 0, STATX_TYPE | STATX_INO | STATX_MNT_ID, &sx) != 0) return false;
  facts.mode = sx.stx_mode;
  facts.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  facts.inode = sx.stx_ino;
  facts.rdev = {sx.stx_rdev_major, sx.stx_rdev_minor};
  facts.mountId = (sx.stx_mask & STATX_MNT_ID) != 0 ? sx.stx_mnt_id : 0;
  return true;
}

// One walk from a place down to the disks, over one reading of the mount table and the sysfs tree.
// Each file system, block device and file is followed once; the walk is bounded in depth and in
// steps, and a walk that passes a bound is a layer that could not be seen through.
class LayerWalk {
 public:
  LayerWalk() : sources_(GetDeviceSources()) {
    ReadMountInfo(sources_.mountInfoPath, mounts_);
    devices_ = ReadBlockDevices(sources_.sysfsRoot);
  }

  // A walk of its own over the tables this one read: a place and the scanned device are judged
  // against one reading of the system.
  LayerWalk OverSameTables() const { return LayerWalk(sources_, mounts_, devices_); }

  const std::vector<BlockDeviceEntry>& Devices() const { return devices_; }
  PlaceLayers& Result() { return layers_; }

  // The file system of the folder or file at `path`, or the block device it is. `layer` names the
  // layer that led here, for a refusal when the path cannot be looked up.
  void Path(const std::string& path, size_t depth, const std::string& via, const std::string& layer) {
    PathFacts facts;
    if (!Step(depth, layer.empty() ? path : layer)) return;
    if (!LookUp(path, facts)) return Opaque(layer.empty() ? path : layer, {});
    if (S_ISBLK(facts.mode)) return Block(facts.rdev, depth + 1, via, via);
    if (S_ISREG(facts.mode)) return File({facts.device, facts.inode}, path, depth + 1, via);
    FileSystem(facts.device, facts.mountId, depth + 1, via, layer.empty() ? path : layer);
  }

  // A file system by its device number, and by its mount when that is known.
  void FileSystem(uint64_t device, uint64_t mountId, size_t depth, const std::string& via, const std::string& where) {
    if (!Step(depth, where)) return;
    const MountEntry* entry = nullptr;
    for (const MountEntry& m : mounts_) {
      if (mountId != 0 && m.id == mountId) entry = &m;
    }
    // A btrfs subvolume has a device number of its own that no mount names; its mount does.
    if (!entry) {
      for (const MountEntry& m : mounts_) {
        if (m.number == NumberOf(device)) {
          entry = &m;
          break;
        }
      }
    }
    if (entry) return Mount(*entry, depth + 1, via);
    // Not in the mount table (a tree of the tests, a mount of another namespace): a block device's
    // number still tells where it writes; an anonymous one does not.
    if (major(device) != 0) return Block(NumberOf(device), depth + 1, via, via);
    Opaque(where, {});
  }

  // A block device: the disks it stands on, and the files the loop devices among them read.
  void Block(BlockDevNumber number, size_t depth, const std::string& via, const std::string& layerVia) {
    if (!Step(depth, via)) return;
    if (std::find(seenBlocks_.begin(), seenBlocks_.end(), number) != seenBlocks_.end()) return;
    seenBlocks_.push_back(number);
    for (const BlockDevNumber disk : DisksUnder(number, devices_)) {
      if (std::none_of(layers_.disks.begin(), layers_.disks.end(),
                       [&disk](const PlaceLayers::Disk& d) { return d.number == disk; })) {
        layers_.disks.push_back({disk, via});
      }
      const BlockDeviceEntry* e = FindDevice(disk, devices_);
      FileId file;
      std::string path;
      if (e && LoopBackingFile(*e, sources_, file, path)) BackingFile(file, path, depth + 1, layerVia);
    }
  }

  // A file that holds a file system (an image): it, and the file system it lies in.
  void File(FileId id, const std::string& path, size_t depth, const std::string& via) {
    if (!Step(depth, via.empty() ? path : via)) return;
    if (!AddFile(id, via)) return;
    PathFacts facts;
    const uint64_t mountId = LookUp(path, facts) && facts.device == id.device && facts.inode == id.inode ? facts.mountId : 0;
    FileSystem(id.device, mountId, depth + 1, via, via.empty() ? path : via);
  }

 private:
  // A loop device's file: a deleted one is known by its numbers, and its folder (when that still
  // lies on the same file system) tells the mount.
  void BackingFile(FileId id, const std::string& path, size_t depth, const std::string& via) {
    if (!Step(depth, via.empty() ? path : via)) return;
    PathFacts facts;
    if (!IsAbsolute(path) || (LookUp(path, facts) && facts.device == id.device && facts.inode == id.inode)) {
      return File(id, path, depth, via);
    }
    if (!AddFile(id, via)) return;
    const std::string folder = path.substr(0, std::max<size_t>(path.rfind('/'), 1));
    const uint64_t mountId = LookUp(folder, facts) && facts.device == id.device ? facts.mountId : 0;
    FileSystem(id.device, mountId, depth + 1, via, via.empty() ? path : via);
  }

  bool AddFile(FileId id, const std::string& via) {
    if (std::any_of(layers_.files.begin(), layers_.files.end(), [&id](const PlaceLayers::File& f) { return f.id == id; }))
      return false;
    layers_.files.push_back({id, via});
    return true;
  }

  void Mount(const MountEntry& entry, size_t depth, const std::string& via) {
    // Every entry of one number is the same file system (the others are its bind mounts): the
    // first names it.
    const auto named = std::find_if(mounts_.begin(), mounts_.end(), [&entry](const MountEntry& m) {
      return m.number == entry.number;
    });
    const std::string name = named != mounts_.end() ? named->mountPoint : entry.mountPoint;
    if (!Step(depth, name)) return;
    if (std::find(seenFileSystems_.begin(), seenFileSystems_.end(), entry.number) != seenFileSystems_.end()) return;
    seenFileSystems_.push_back(entry.number);
    const std::string& type = entry.fsType;
    if (KeepsNoStorage(type) || KeepsDataElsewhere(type)) return;
    const std::string layerVia = via.empty() ? name : via;
    if (IsFuseMountType(type)) {
      const FuseBacking backing = FindFuseBacking(entry);
      if (!backing.known) return Opaque(name, {});
      for (const FuseHeldObject& held : backing.objects) {
        if (S_ISBLK(held.st.st_mode)) {
          Block(NumberOf(held.st.st_rdev), depth + 1, layerVia, layerVia);
        } else if (S_ISREG(held.st.st_mode)) {
          File({held.st.st_dev, held.st.st_ino}, held.link, depth + 1, layerVia);
        } else if (S_ISDIR(held.st.st_mode)) {
          Path(held.link, depth + 1, layerVia, name);
        }
      }
      return;
    }
    if (type == "overlay") {
      // The upper folder takes every write, the work folder the copies on their way up; lower
      // folders are only read. An overlay without an upper folder is read-only.
      for (const char* key : {"upperdir", "workdir"}) {
        std::string folder;
        if (!MountOption(entry, key, folder)) continue;
        if (!IsAbsolute(folder)) return Opaque(name, type);
        Path(folder, depth + 1, layerVia, name);
      }
      return;
    }
    if (type == "btrfs") {
      const std::vector<BlockDevNumber> members = BtrfsMembers(entry);
      if (members.empty()) return Opaque(name, type);
      for (const BlockDevNumber member : members) Block(member, depth + 1, layerVia, layerVia);
      return;
    }
    // A file system on a block device writes there (a loop device: into its file); one whose
    // source is a folder (a stacked file system) or a file writes into that.
    bool followed = false;
    if (entry.number.major != 0) {
      Block(entry.number, depth + 1, via, layerVia);
      followed = true;
    }
    PathFacts source;
    if (IsAbsolute(entry.source) && LookUp(entry.source, source)) {
      if (S_ISBLK(source.mode)) {
        Block(source.rdev, depth + 1, via, layerVia);
        followed = true;
      } else if (S_ISREG(source.mode) || S_ISDIR(source.mode)) {
        Path(entry.source, depth + 1, layerVia, name);
        followed = true;
      }
    } else if (!followed && entry.source.find(':') != std::string::npos) {
      // Members named together ("/dev/sdb:/dev/sdc"), each a block device.
      std::vector<BlockDevNumber> members;
      for (size_t from = 0; from <= entry.source.size();) {
        const size_t colon = std::min(entry.source.find(':', from), entry.source.size());
        PathFacts member;
        const std::string part = entry.source.substr(from, colon - from);
        if (!IsAbsolute(part) || !LookUp(part, member) || !S_ISBLK(member.mode)) {
          members.clear();
          break;
        }
        members.push_back(member.rdev);
        from = colon + 1;
      }
      for (const BlockDevNumber member : members) Block(member, depth + 1, layerVia, layerVia);
      followed = !members.empty();
    }
    if (!followed) Opaque(name, type);
  }

  // The members of a btrfs file system, from <sysfs>/fs/btrfs/<uuid>/devices: the file system
  // whose members include the device the mount names.
  std::vector<BlockDevNumber> BtrfsMembers(const MountEntry& entry) const {
    PathFacts source;
    const bool sourceIsDevice = IsAbsolute(entry.source) && LookUp(entry.source, source) && S_ISBLK(source.mode);
    const std::string sourceName = entry.source.substr(entry.source.rfind('/') + 1);
    const std::string root = Utf16NameToUtf8(sources_.sysfsRoot) + "/fs/btrfs";
    DIR* dir = opendir(root.c_str());
    if (!dir) return {};
    std::vector<BlockDevNumber> found;
    size_t seen = 0;
    while (const dirent* fsEntry = readdir(dir)) {
      if (++seen > kMaxBtrfsFileSystems) break;
      const std::string name = fsEntry->d_name;
      if (name == "." || name == ".." || name == "features") continue;
      const std::string devicesFolder = root + "/" + name + "/devices";
      DIR* members = opendir(devicesFolder.c_str());
      if (!members) continue;
      std::vector<BlockDevNumber> numbers;
      bool holdsSource = false;
      // A member past the bound or whose number cannot be read leaves the list short: the file
      // system is then not seen through.
      bool whole = true;
      while (const dirent* m = readdir(members)) {
        const std::string member = m->d_name;
        if (member == "." || member == "..") continue;
        if (numbers.size() >= kMaxBtrfsMembers) {
          whole = false;
          break;
        }
        std::string text;
        BlockDevNumber number;
        if (member == sourceName) holdsSource = true;
        if (!ReadSmallTextFile(devicesFolder + "/" + member + "/dev", text, 64)) {
          whole = false;
          continue;
        }
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (!ParseBlockDevNumber(text, number)) {
          whole = false;
          continue;
        }
        numbers.push_back(number);
        if (sourceIsDevice && number == source.rdev) holdsSource = true;
      }
      closedir(members);
      if (holdsSource) {
        if (whole) found = std::move(numbers);
        break;
      }
    }
    closedir(dir);
    return found;
  }

  // Within the bounds; a walk past them could not be seen to its end.
  bool Step(size_t depth, const std::string& where) {
    if (depth <= kMaxWalkDepth && ++steps_ <= kMaxLayerSteps) return true;
    Opaque(where, {});
    return false;
  }

  void Opaque(const std::string& where, const std::string& type) {
    if (layers_.opaque) return;
    layers_.opaque = true;
    layers_.opaqueLayer = where;
    layers_.opaqueType = type;
  }

  LayerWalk(const DeviceSources& sources, const std::vector<MountEntry>& mounts,
            const std::vector<BlockDeviceEntry>& devices)
      : sources_(sources), mounts_(mounts), devices_(devices) {}

  DeviceSources sources_;
  std::vector<MountEntry> mounts_;
  std::vector<BlockDeviceEntry> devices_;
  std::vector<BlockDevNumber> seenFileSystems_;
  std::vector<BlockDevNumber> seenBlocks_;
  size_t steps_ = 0;
  PlaceLayers layers_;
};

// The scanned device's side, over the tables of a walk already made.
ScannedLayers ScannedOf(const std::string& path, const struct stat& scanned, LayerWalk& walk) {
  ScannedLayers layers;
  if (S_ISREG(scanned.st_mode)) {
    walk.File({scanned.st_dev, scanned.st_ino}, path, 0, {});
  } else if (S_ISBLK(scanned.st_mode)) {
    layers.disks = DisksUnder(NumberOf(scanned.st_rdev), walk.Devices());
    walk.Block(NumberOf(scanned.st_rdev), 0, {}, {});
  } else {
    return layers;
  }
  layers.known = true;
  // The disks the walk met below the files are not the scanned device: what else lies on them is
  // not its bytes. The files are.
  for (const PlaceLayers::File& f : walk.Result().files) layers.files.push_back(f.id);
  return layers;
}

}  // namespace

std::vector<BlockDevNumber> DisksUnder(BlockDevNumber device, const std::vector<BlockDeviceEntry>& devices) {
  std::vector<BlockDevNumber> disks;
  std::vector<BlockDevNumber> pending{device};
  // Each device is expanded once; a damaged tree cannot make this walk longer than the list.
  std::vector<BlockDevNumber> expanded;
  while (!pending.empty() && expanded.size() <= devices.size()) {
    const BlockDevNumber next = pending.back();
    pending.pop_back();
    if (std::find(expanded.begin(), expanded.end(), next) != expanded.end()) continue;
    expanded.push_back(next);
    const BlockDevNumber disk = DiskOf(next, devices);
    if (std::find(disks.begin(), disks.end(), disk) == disks.end()) disks.push_back(disk);
    for (const BlockDevNumber number : {next, disk}) {
      const BlockDeviceEntry* e = FindDevice(number, devices);
      if (!e) continue;
      for (const std::string& slave : e->slaves) {
        for (const BlockDeviceEntry& s : devices) {
          if (s.name == slave) pending.push_back(s.number);
        }
      }
      if (e->backingBlock.major != 0 || e->backingBlock.minor != 0) pending.push_back(e->backingBlock);
      if (e->backingInode == 0) continue;
      for (const BlockDeviceEntry& other : devices) {
        if (other.backingDevice == e->backingDevice && other.backingInode == e->backingInode) {
          pending.push_back(other.number);
        }
      }
    }
  }
  return disks;
}

ScannedLayers LayersOfScannedDevice(const std::u16string& scannedDevicePath) {
  const std::string path = Utf16NameToUtf8(scannedDevicePath);
  struct stat scanned {};
  if (path.empty() || stat(path.c_str(), &scanned) != 0) return {};
  LayerWalk walk;
  return ScannedOf(path, scanned, walk);
}

bool HoldsScannedBytes(const struct stat& st, const ScannedLayers& scanned) {
  const FileId id{st.st_dev, st.st_ino};
  return S_ISREG(st.st_mode) && std::find(scanned.files.begin(), scanned.files.end(), id) != scanned.files.end();
}

bool IsFileOfScannedDevice(const std::u16string& path, const std::u16string& scannedDevicePath) {
  struct stat st {};
  if (lstat(Utf16NameToUtf8(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return HoldsScannedBytes(st, LayersOfScannedDevice(scannedDevicePath));
}

TargetDeviceVerdict JudgeTargetDevice(const std::u16string& targetFolder, const std::u16string& scannedDevicePath) {
  TargetDeviceVerdict verdict;
  const std::string scannedPath = Utf16NameToUtf8(scannedDevicePath);
  struct stat scanned {};
  if (scannedPath.empty() || stat(scannedPath.c_str(), &scanned) != 0) return verdict;
  if (!S_ISBLK(scanned.st_mode) && !S_ISREG(scanned.st_mode)) return verdict;
  const auto refuse = [&verdict](const std::string& layer, bool unknown, const std::string& type) {
    verdict.refused = true;
    verdict.fuseMount = Utf8ToUtf16(layer);
    verdict.backingUnknown = unknown;
    verdict.layerType = Utf8ToUtf16(type);
    return verdict;
  };
  // A target that does not exist yet would be made on the file system of its nearest existing
  // folder; one whose place cannot be told is refused.
  const std::u16string nearest = NearestExistingFolder(targetFolder);
  if (nearest.empty()) return refuse({}, false, {});
  LayerWalk scannedWalk;
  LayerWalk targetWalk = scannedWalk.OverSameTables();
  const ScannedLayers source = ScannedOf(scannedPath, scanned, scannedWalk);
  targetWalk.Path(Utf16NameToUtf8(nearest), 0, {}, {});
  const PlaceLayers& target = targetWalk.Result();
  for (const PlaceLayers::Disk& disk : target.disks) {
    if (std::find(source.disks.begin(), source.disks.end(), disk.number) != source.disks.end())
      return refuse(disk.via, false, {});
  }
  for (const PlaceLayers::File& file : target.files) {
    if (std::find(source.files.begin(), source.files.end(), file.id) != source.files.end())
      return refuse(file.via, false, {});
  }
  if (target.opaque) return refuse(target.opaqueLayer, true, target.opaqueType);
  return verdict;
}

bool IsTargetOnScannedDevice(const std::u16string& targetFolder, const std::u16string& scannedDevicePath) {
  return JudgeTargetDevice(targetFolder, scannedDevicePath).refused;
}

std::u16string OnScannedDeviceNote(const std::u16string& targetFolder, const std::u16string& scannedDevicePath) {
  const TargetDeviceVerdict verdict = JudgeTargetDevice(targetFolder, scannedDevicePath);
  if (!verdict.refused || verdict.fuseMount.empty()) return {};
  if (!verdict.backingUnknown) return FormatText(GetLangText(u"TargetMountOfSource"), {verdict.fuseMount});
  if (verdict.layerType.empty()) return FormatText(GetLangText(u"TargetMountUnknown"), {verdict.fuseMount});
  return FormatText(GetLangText(u"TargetLayerOpaque"), {verdict.fuseMount, verdict.layerType});
}
