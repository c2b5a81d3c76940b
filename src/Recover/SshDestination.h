// Where a network file system's server says its files are: a place "[user@]host:path" and whether
// its host is this machine, and for sshfs the destination as ssh itself resolves it. An sshfs
// destination is a name ssh looks up in its configuration (a Host alias of a file given with -F,
// the user's or the system's), with options of the command line over it (-p, -o HostName=...):
// the name on the command line need not be the machine it reaches. `ssh -G` prints what ssh would
// use without connecting; it is run as the server's user (configuration files may run commands
// while they are read: "Match exec"), with nothing of this program's open files, and bounded in
// time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <netinet/in.h>

// A place on another machine as a network file system's server names it: "[user@]host:path" (sshfs,
// rclone's "remote:path"), "[user@][v6 address]:path", or an address "scheme://[user@]host[:port]/path"
// (a web folder), whose path is not a folder of any machine's.
struct RemotePlace {
  std::string user;
  std::string host;
  std::string path;
  bool address = false;
};
bool ParseRemotePlace(std::string_view text, RemotePlace& place);

// This machine as the network sees it: loopback, the unspecified address (which reaches this
// machine), the addresses of its interfaces (in the network namespace this program runs in), the
// loopback names and its own host name.
class ThisMachine {
 public:
  bool HoldsAddress(int family, const void* address);
  bool Names(const std::string& host);

 private:
  void Load();
  bool loaded_ = false;
  std::vector<std::pair<int, in6_addr>> addresses_;
};

// What an sshfs command line tells of its connection: the place it mounts, the options it hands
// to ssh (its -F file, -p and -C, and the ssh_config options among its -o options, as sshfs passes
// them), the command it runs in place of ssh (-o ssh_command), the sftp server command it asks for
// (-o sftp_server) and whether it reaches the server without ssh (-o directport, -o passive).
struct SshfsCommand {
  RemotePlace place;
  std::string placeArgument;  // the argument the place was read from
  std::vector<std::string> sshOptions;
  std::vector<std::string> sshCommand;  // program and its words; empty: "ssh"
  std::string sftpServer;
  bool withoutSsh = false;
};
// False when the command line names no place ("host:path").
bool ParseSshfsCommandLine(const std::vector<std::string>& args, SshfsCommand& command);

// The destination as ssh resolves it: the host name it connects to, its port and the login's
// user. False when that cannot be told: the command reaches its server without ssh or through a
// program that is not ssh, ssh cannot be run as that user, or it fails or does not end in time.
struct SshTarget {
  std::string host;
  std::string user;
  std::string port;
};
bool ResolveSshDestination(const SshfsCommand& command, uid_t uid, gid_t gid, SshTarget& target);

// The folder an sftp server command starts in: its "-d FOLDER" ("%d" the login's home, "%u" its
// name, "%%" a percent sign; a relative folder starts in the home); empty when it names none.
std::string SftpServerStartFolder(const std::string& serverCommand, const std::string& home, const std::string& user);
