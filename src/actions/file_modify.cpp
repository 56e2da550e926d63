/*
 * Implements the file operations that change the disk: write and append, backup, restore, copy and
 * move, and permission or owner changes. Write and restore first copy an existing regular file to
 * a timestamped backup named by defaultBackupPath. A restore without an explicit source picks the
 * latest such backup through latestBackupPath. nativeCopyFile is the one copy routine under
 * backups, restores and moves. Owner changes run icacls through diagExec after validateOwner has
 * limited the name's characters.
 */
#include "actions/file_modify.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>

#include "actions/file_paths.h"
#include "actions/helpers.h"
#include "actions/input.h"
#include "platform/os/file_access.h"

namespace vostrel::actions {
namespace {

// Time limit for the icacls owner command.
constexpr auto kOwnerCommandLimit = std::chrono::seconds(15);

ExecutionResult failure(Error e) {
  return ExecutionResult::Failure(std::move(e));
}

bool isExistingRegularFile(std::string_view path) {
  auto info = os::Stat(path);
  return info && info->IsRegular();
}

// The text under `first`, or under `second` when that is absent or empty.
std::string firstNonEmpty(const Json& input, std::string_view first, std::string_view second) {
  std::string value = GetString(input, first);
  return value.empty() ? GetString(input, second) : value;
}

// Copies in 256 KiB chunks until Read returns 0; the first read or write error stops the copy and
// is returned unchanged.
Status copyData(const os::File& from, const os::File& to) {
  std::array<char, 256 * 1024> buffer;
  for (;;) {
    auto n = from.Read(buffer);
    if (!n) return Fail(n.error());
    if (*n == 0) return {};
    if (auto written = to.Write(std::string_view(buffer.data(), *n)); !written) return written;
  }
}

// The name of the copy kept before a restore. The backup named after the
// current second may be the very backup being restored (a write and a restore
// in the same second); overwriting it would destroy the source before it is
// read. Then the copy takes a name that still belongs to the file's backups
// and sorts after the source, so that a later restore without arguments
// undoes this one.
std::string preRestoreBackupPath(std::string_view path, std::string_view source, SysTime now) {
  std::string name = defaultBackupPath(path, now);
  if (name == source) name += "-1";
  return name;
}

bool isAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Besides ASCII letters and digits, only dot, underscore, colon, backslash, space and hyphen are
// allowed.
bool isOwnerCharacter(char c) {
  return isAsciiAlnum(c) || std::string_view("._:\\ -").find(c) != std::string_view::npos;
}

}  // namespace

SysTime systemNow() {
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now());
}

// Appends kBackupInfix and the system-clock second as YYYYMMDDTHHMMSSZ to the path. Flooring to
// days and then to seconds drops sub-second parts, so two backups in the same second get the same
// name. The fixed-width digits make the names sort by time.
std::string defaultBackupPath(std::string_view path, SysTime now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(now - day));
  return fmt::format("{}{}{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, kBackupInfix,
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::optional<std::string> latestBackupPath(std::string_view path) {
  // Only a backslash counts as a separator, so a path without one has no backups to find.
  const std::size_t sep = path.find_last_of('\\');
  if (sep == std::string_view::npos) return std::nullopt;
  const std::string_view dir = path.substr(0, sep == 2 ? 3 : sep);
  const std::string prefix = std::string(path.substr(sep + 1)) + std::string(kBackupInfix);
  auto names = os::ReadDirNames(dir);
  if (!names) return std::nullopt;
  // Scans the names from last to first, in the order ReadDirNames returns them, and takes the
  // first that starts with the file's name plus kBackupInfix; with sorted names that is the newest
  // timestamp. A listing failure means no backup is found.
  for (auto it = names->rbegin(); it != names->rend(); ++it) {
    // The result joins the original directory prefix, separator included, with the matched name.
    if (it->starts_with(prefix)) return std::string(path.substr(0, sep + 1)) + *it;
  }
  return std::nullopt;
}

Status nativeCopyFile(std::string_view source, std::string_view destination) {
  auto from = os::OpenRead(source);
  if (!from) return Fail(Error::Wrap("open source", from.error()));
  // Stats the open handle, so the checks apply to the file actually being read.
  auto info = from->Stat();
  if (!info) return Fail(Error::Wrap("stat source", info.error()));
  if (!info->IsRegular()) return Fail("source is not a regular file");
  // The destination is truncated, or created with the source's permission bits.
  auto to = os::OpenWrite(destination, os::WriteMode::kTruncate, info->mode & os::kModePerm);
  if (!to) return Fail(Error::Wrap("create destination", to.error()));
  if (auto copied = copyData(*from, *to); !copied) {
    return Fail(Error::Wrap("copy data", copied.error()));
  }
  // Close is checked, so an error reported only when the file is closed still fails the copy.
  if (auto closed = to->Close(); !closed) {
    return Fail(Error::Wrap("close destination", closed.error()));
  }
  return {};
}

Status nativeMoveFile(std::string_view source, std::string_view destination) {
  // When the rename succeeds, the move is done in one step; any rename failure falls back to a
  // copy followed by removal of the source.
  if (os::Rename(source, destination)) return {};
  if (auto copied = nativeCopyFile(source, destination); !copied) return copied;
  // If the source cannot be removed, the new copy is removed again so the file is left only at its
  // source; that cleanup's own error is ignored.
  if (auto removed = os::Remove(source); !removed) {
    (void)os::Remove(destination);
    return Fail(Error::Wrap("remove source after copy", removed.error()));
  }
  return {};
}

Result<std::uint32_t> parseFileMode(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t begin = text.find_first_not_of(kSpace);
  // Trims ASCII whitespace from both ends; all-blank text becomes empty.
  text = begin == std::string_view::npos
             ? std::string_view()
             : text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
  // Strips an optional 0o prefix and then one leading 0. "0o755", "0755" and "755" all parse to
  // 0755, while "0" alone becomes empty and fails as missing.
  if (text.starts_with("0o")) text.remove_prefix(2);
  if (text.starts_with("0")) text.remove_prefix(1);
  if (text.empty()) return Fail("mode is required");
  std::uint32_t mode = 0;
  for (char c : text) {
    // The range is checked after each digit, so the value goes past 0777 by at most one step
    // before failing. "1000" reaches 01000 and fails, and special bits such as setuid are
    // rejected.
    if (c < '0' || c > '7' || (mode = mode * 8 + static_cast<std::uint32_t>(c - '0')) > 0777) {
      return Fail("mode must be an octal permission like 0644");
    }
  }
  return mode;
}

Status validateOwner(std::string_view owner) {
  // Accepts a name of 1 to 256 characters that starts with a letter or digit, so it never begins
  // with a hyphen, space or other punctuation, and that uses only the allowed characters.
  const bool ok = !owner.empty() && owner.size() <= 256 && isAsciiAlnum(owner[0]) &&
                  std::all_of(owner.begin(), owner.end(), isOwnerCharacter);
  if (!ok) return Fail("owner contains disallowed characters");
  return {};
}

ExecutionResult executeFileWrite(const Json& input, bool append, const WallClock& now) {
  auto path = validatedWritePath(input, "path");
  if (!path) return failure(path.error());
  // The content is the text under "content", empty when absent, so a write without it truncates
  // the file.
  const std::string content = GetString(input, "content");
  if (static_cast<std::int64_t>(content.size()) > kMaxWriteBytes) {
    return failure(Errorf("content too large (max {} bytes)", kMaxWriteBytes));
  }

  std::string backupPath;
  // New files get 0644. An existing path keeps its permission bits even when it is not a regular
  // file, but only a regular file is backed up.
  std::uint32_t perm = 0644;
  if (auto info = os::Stat(*path)) {
    perm = info->mode & os::kModePerm;
    if (info->IsRegular()) {
      backupPath = defaultBackupPath(*path, now());
      // A failed backup stops the action before the target is opened, so the file is left
      // untouched.
      if (auto saved = nativeCopyFile(*path, backupPath); !saved) {
        return failure(Error::Wrap("backup before write", saved.error()));
      }
    }
  }

  auto file =
      os::OpenWrite(*path, append ? os::WriteMode::kAppend : os::WriteMode::kTruncate, perm);
  if (!file) return failure(Error::Wrap("open file", file.error()));
  if (auto written = file->Write(content); !written) {
    return failure(Error::Wrap("write file", written.error()));
  }
  if (auto closed = file->Close(); !closed) {
    return failure(Error::Wrap("close file", closed.error()));
  }
  // "backup_path" is empty when no backup was made.
  return diagOutputResult(Json{{"operation", append ? "append" : "write"},
                               {"path", *path},
                               {"bytes_written", content.size()},
                               {"backup_path", backupPath}});
}

ExecutionResult executeFileBackup(const Json& input, const WallClock& now) {
  auto path = validatedWritePath(input, "path");
  if (!path) return failure(path.error());
  // "restore_path" is accepted as an alias. Without either, the backup goes next to the file under
  // the current second's name.
  std::string destination = firstNonEmpty(input, "backup_path", "restore_path");
  if (destination.empty()) destination = defaultBackupPath(*path, now());
  // The destination goes through the same explicit write validation whether it was given or
  // generated, and the returned real path is the one copied to and reported.
  auto realDestination = validateExplicitWritePath(destination);
  if (!realDestination) {
    return failure(Error::Wrap("invalid backup_path", realDestination.error()));
  }
  if (auto copied = nativeCopyFile(*path, *realDestination); !copied) {
    return failure(Error::Wrap("backup file", copied.error()));
  }
  return diagOutputResult(
      Json{{"operation", "backup"}, {"path", *path}, {"backup_path", *realDestination}});
}

ExecutionResult executeFileRestore(const Json& input, const WallClock& now) {
  auto path = validatedWritePath(input, "path");
  if (!path) return failure(path.error());
  std::string source = firstNonEmpty(input, "backup_path", "restore_path");
  // Without an explicit source, the latest backup next to the file is used; when none is found,
  // source stays empty and the action fails.
  if (source.empty()) source = latestBackupPath(*path).value_or("");
  if (source.empty()) {
    return failure(Error("backup_path is required when no Vostrel backup exists for path"));
  }
  auto realSource = validateExplicitReadPath(source);
  if (!realSource) return failure(Error::Wrap("invalid backup_path", realSource.error()));

  std::string preRestore;
  // The current content is saved before it is overwritten, but only when the target is an existing
  // regular file; otherwise pre_restore_backup is empty.
  if (isExistingRegularFile(*path)) {
    preRestore = preRestoreBackupPath(*path, *realSource, now());
    if (auto saved = nativeCopyFile(*path, preRestore); !saved) {
      return failure(Error::Wrap("backup before restore", saved.error()));
    }
  }
  if (auto restored = nativeCopyFile(*realSource, *path); !restored) {
    return failure(Error::Wrap("restore file", restored.error()));
  }
  return diagOutputResult(Json{{"operation", "restore"},
                               {"path", *path},
                               {"backup_path", *realSource},
                               {"pre_restore_backup", preRestore}});
}

ExecutionResult executeFileSetPermissions(platform::Platform& platform, const Context& ctx,
                                          const Json& input) {
  auto path = validatedWritePath(input, "path");
  if (!path) return failure(path.error());
  Json data{{"path", *path}};
  const std::string modeText = GetString(input, "mode");
  const std::string owner = GetString(input, "owner");
  // At least one of mode and owner is needed. When both are given, the mode is applied first, and
  // a later owner failure leaves the mode change in place.
  if (modeText.empty() && owner.empty()) return failure(Error("mode or owner is required"));

  if (!modeText.empty()) {
    auto mode = parseFileMode(modeText);
    if (!mode) return failure(mode.error());
    if (auto changed = os::Chmod(*path, *mode); !changed) {
      return failure(Error::Wrap("chmod", changed.error()));
    }
    // Reports the mode text as given, not the parsed value.
    data["mode"] = modeText;
  }
  if (!owner.empty()) {
    if (auto valid = validateOwner(owner); !valid) return failure(valid.error());
    // Runs icacls under a 15 s limit, after the path has passed write validation and the owner has
    // passed validateOwner.
    auto out = diagExec(platform, ctx, kOwnerCommandLimit, "icacls", {*path, "/setowner", owner});
    if (out.Err) {
      // The failure carries the command's exit code when extractExitCode finds one, otherwise 1,
      // along with the command's captured output.
      ExecutionResult result = ExecutionResult::Failure(*out.Err, extractExitCode(out.Err, 1));
      result.Stdout = out.Stdout;
      result.Stderr = out.Stderr;
      return result;
    }
    data["owner"] = owner;
  }
  return diagOutputResult(data);
}

}  // namespace vostrel::actions
