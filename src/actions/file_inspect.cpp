/*
 * Serves the read-only file operations. Each validates its input path, stats or opens the real
 * path returned, and packs what it found into JSON output through diagOutputResult, or returns a
 * failure result. cutLines and inputLimit bound how many lines a read returns and how many entries
 * a listing shows. fileModeText and fileStatData render the metadata shared by stat and listing,
 * and the disk-usage walk stops counting after a fixed entry cap.
 */
#include "actions/file_inspect.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "actions/file_paths.h"
#include "actions/helpers.h"
#include "actions/input.h"
#include "base/filepath.h"
#include "base/text.h"

namespace vostrel::actions {
namespace {

std::string utcText(SysTime t) {
  return FormatRFC3339(t, Zone::kUTC);
}

// Truncated to SysTime's precision; used only to stamp disk-usage results.
SysTime now() {
  return std::chrono::time_point_cast<SysTime::duration>(std::chrono::system_clock::now());
}

// The first `maxLines` lines of `content` (lines end at line feeds; a final
// line feed starts one more, empty line) and their count.
struct LineCut {
  std::string_view kept;
  std::int64_t lines = 0;
  bool truncated = false;
};

// Counts line feeds until reaching the one that ends line maxLines. For "a\nb\nc" with maxLines 2,
// the second feed meets breaks+1 == 2 and gives kept "a\nb", 2 lines, truncated; with maxLines 3
// the whole text comes back as 3 lines. Text without a feed, empty text included, counts as one
// line, and a maxLines of 0 or below never cuts.
LineCut cutLines(std::string_view content, int maxLines) {
  const char* data = content.data();
  const char* end = data + content.size();
  std::int64_t breaks = 0;
  for (const char* p = data; p < end;) {
    const void* hit = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (hit == nullptr) break;
    const char* lf = static_cast<const char*>(hit);
    if (maxLines > 0 && breaks + 1 == maxLines) {
      // The kept text stops before this feed, so a cut result has no trailing line feed.
      return {content.substr(0, static_cast<std::size_t>(lf - data)), maxLines, true};
    }
    ++breaks;
    p = lf + 1;
  }
  return {content, breaks + 1, false};
}

ExecutionResult failure(Error e) {
  return ExecutionResult::Failure(std::move(e));
}

}  // namespace

std::string fileModeText(std::uint32_t mode) {
  // Bit 31 maps to the first type letter, bit 30 to the next, down to bit 19 for '?'; permission
  // bits 8 to 0 map to rwxrwxrwx. A regular file with mode 0644 has no type bit and gives
  // "-rw-r--r--".
  static constexpr std::string_view kTypes = "dalTLDpSugct?";
  static constexpr std::string_view kPerms = "rwxrwxrwx";
  std::string out;
  for (std::size_t i = 0; i < kTypes.size(); ++i) {
    if ((mode & (1u << (31 - i))) != 0) out += kTypes[i];
  }
  if (out.empty()) out += '-';
  for (std::size_t i = 0; i < kPerms.size(); ++i) {
    out += (mode & (1u << (8 - i))) != 0 ? kPerms[i] : '-';
  }
  return out;
}

// "mode" is the symbolic text and "permissions" the permission bits as four octal digits, so 0755
// becomes "0755"; the time is RFC 3339 in UTC.
Json fileStatData(std::string_view path, const os::FileInfo& info) {
  return Json{{"name", info.name},
              {"path", path},
              {"size", info.size},
              {"is_dir", info.IsDir()},
              {"mode", fileModeText(info.mode)},
              {"permissions", fmt::format("{:04o}", info.mode & os::kModePerm)},
              {"modified_at", utcText(info.modifiedAt)}};
}

int inputLimit(const Json& input, int fallback, int maximum) {
  std::optional<double> value = GetNumber(input, "max_lines");
  // A max_lines of 0, a negative value or NaN fails the > 0 test and falls through to limit. For
  // example, max_lines 7.9 gives 7, and 9000 with maximum 5000 gives 5000.
  if (!value || !(*value > 0)) value = GetNumber(input, "limit");
  if (!value || !(*value > 0)) return fallback;
  // Values at or above the maximum are never cast, so a huge double cannot overflow the int
  // conversion.
  return *value >= maximum ? maximum : static_cast<int>(std::trunc(*value));
}

ExecutionResult executeFileExists(const Json& input) {
  auto path = validatedReadPath(input);
  if (!path) return failure(path.error());
  Json data{{"path", *path}};
  auto info = os::Stat(*path);
  // A validated path that cannot be statted is reported as exists false with success, not as a
  // failure; any Stat error counts as absent.
  data["exists"] = info.has_value();
  if (info) {
    data["size"] = info->size;
    data["is_dir"] = info->IsDir();
    data["modified_at"] = utcText(info->modifiedAt);
  }
  ExecutionResult result;
  result.Success = true;
  result.OutputData = std::move(data);
  return result;
}

ExecutionResult executeFileRead(const Json& input) {
  auto path = validatedReadPath(input);
  if (!path) return failure(path.error());
  auto info = os::Stat(*path);
  if (!info) return failure(Error::Wrap("stat file", info.error()));
  if (info->IsDir()) return failure(Error("path is a directory"));
  // The size is checked before opening, so an oversized file fails without any of it being read.
  if (info->size > kMaxReadBytes) {
    return failure(Errorf("file too large to read (max {} bytes)", kMaxReadBytes));
  }
  // The open file is read, never more than the limit: a file that grows after
  // the size check cannot make the read unbounded.
  auto file = os::OpenRead(*path);
  if (!file) return failure(Error::Wrap("read file", file.error()));
  auto content = file->ReadAll(static_cast<std::size_t>(kMaxReadBytes));
  if (!content) return failure(Error::Wrap("read file", content.error()));

  // The line limit defaults to 200 and is capped at 5000.
  const int maxLines = inputLimit(input, kDefaultReadLines, kMaxReadLines);
  const LineCut cut = cutLines(*content, maxLines);
  // "bytes" reports what was read before the line cut shortened the content; "truncated" reflects
  // only the line cut.
  const std::size_t bytesRead = content->size();
  // cut.kept is always a prefix of content, so resizing to its length keeps exactly the cut text;
  // cut.kept is not used after this.
  content->resize(cut.kept.size());
  // Built member by member so the content is moved, not copied.
  Json data = Json::object();
  data["path"] = *path;
  data["content"] = std::move(*content);
  data["bytes"] = bytesRead;
  data["lines"] = cut.lines;
  data["truncated"] = cut.truncated;
  data["max_lines"] = maxLines;
  data["modified_at"] = utcText(info->modifiedAt);
  data["mode"] = fileModeText(info->mode);
  data["size"] = info->size;
  // Reported in whole mebibytes: 10 for the 10,485,760-byte limit.
  data["read_limit_mb"] = kMaxReadBytes / (1024 * 1024);
  return diagOutputResult(std::move(data));
}

ExecutionResult executeFileStat(const Json& input) {
  auto path = validatedReadPath(input);
  if (!path) return failure(path.error());
  auto info = os::Stat(*path);
  if (!info) return failure(Error::Wrap("stat file", info.error()));
  return diagOutputResult(fileStatData(*path, *info));
}

ExecutionResult executeFileListDir(const Json& input) {
  auto path = validatedReadPath(input);
  if (!path) return failure(path.error());
  auto names = os::ReadDirNames(*path);
  if (!names) return failure(Error::Wrap("list directory", names.error()));

  // The fallback and the cap are both 500 entries.
  const int limit = inputLimit(input, kMaxListEntries, kMaxListEntries);
  const std::size_t shown = std::min(names->size(), static_cast<std::size_t>(limit));
  Json entries = Json::array();
  for (std::size_t i = 0; i < shown; ++i) {
    // Lstat describes a symbolic link itself rather than its target. An entry that cannot be
    // statted stays in the list with its error text, so one bad entry does not fail the listing.
    const std::string entryPath = filepath::Join({*path, (*names)[i]});
    auto info = os::Lstat(entryPath);
    if (info) {
      entries.push_back(fileStatData(entryPath, *info));
    } else {
      entries.push_back(Json{{"name", (*names)[i]}, {"error", info.error().Text()}});
    }
  }
  // "count" is how many entries are shown and "total" how many the directory holds; "truncated" is
  // true when the total exceeds the limit.
  return diagOutputResult(Json{{"path", *path},
                               {"entries", std::move(entries)},
                               {"count", shown},
                               {"total", names->size()},
                               {"truncated", static_cast<std::size_t>(limit) < names->size()},
                               {"limit", limit},
                               {"entry_type", "directory"}});
}

ExecutionResult executeFileDiskUsage(const Json& input) {
  auto path = validatedReadPath(input);
  if (!path) return failure(path.error());

  std::int64_t bytesUsed = 0, files = 0, directories = 0, errors = 0;
  std::string firstError;
  bool truncated = false;
  // Every error is counted, but only the first one's text is kept.
  auto noteError = [&](const Error& e) {
    if (errors++ == 0) firstError = e.Text();
  };
  const std::string& root = *path;
  auto walked =
      os::Walk(root, [&](const std::string& item, const os::DirEntry* entry, const Error* error) {
        // Errors the walk reports for an item are counted, and the walk goes on.
        if (error != nullptr) {
          noteError(*error);
          return os::WalkStep::kContinue;
        }
        // After 100,000 counted entries nothing more is counted and truncated is set. Directories
        // below the root are skipped so the walk winds down, and files are passed over.
        if (files + directories >= kMaxDiskUsageEntries) {
          truncated = true;
          return entry->IsDir() && item != root ? os::WalkStep::kSkipDir : os::WalkStep::kContinue;
        }
        if (entry->IsDir()) {
          ++directories;
          return os::WalkStep::kContinue;
        }
        auto info = entry->Info();
        if (!info) {
          noteError(info.error());
        } else {
          ++files;
          bytesUsed += info->size;
        }
        return os::WalkStep::kContinue;
      });
  // Only an error returned by Walk itself fails the action; per-entry errors stay in the counts.
  if (!walked) return failure(Error::Wrap("walk path", walked.error()));
  return diagOutputResult(Json{{"path", *path},
                               {"bytes_used", bytesUsed},
                               {"files", files},
                               {"directories", directories},
                               {"errors", errors},
                               {"first_error", firstError},
                               {"truncated", truncated},
                               {"max_entries", kMaxDiskUsageEntries},
                               {"calculated_at", utcText(now())}});
}

}  // namespace vostrel::actions
