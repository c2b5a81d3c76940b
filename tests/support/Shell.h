// Running peer tools from tests.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

// The text as one shell word, in single quotes.
inline std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The standard output of a shell command; exitCode (when given) gets its exit code, -1 when it
// could not run or did not exit.
inline std::string RunShellCommand(const std::string& command, int* exitCode = nullptr) {
  std::string out;
  if (exitCode) *exitCode = -1;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  if (exitCode && status != -1 && WIFEXITED(status)) *exitCode = WEXITSTATUS(status);
  return out;
}

// The same output with trailing blanks and line ends cut, for one-line answers.
inline std::string RunShellLine(const std::string& command, int* exitCode = nullptr) {
  std::string out = RunShellCommand(command, exitCode);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
