// Package providers: one per package source, each known by its manager name.
// A provider offers an operation only by also implementing the matching
// capability interface; callers ask for it at run time with dynamic_cast.
//
// The registry maps manager names to providers. It is filled once at start
// (RegisterProviders) and only read afterwards, so lookups need no lock; it
// must not be changed while others read it.
//
// Providers run programs only through the platform's CommandExecutor.
// Operations block until their programs have ended or the context ends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/command.h"

namespace vostrel::pkg {

// A package to act on.
struct PackageTarget {
  std::string Name;     // package name, KB identifier or update title
  std::string Version;  // requested version; empty: any
  std::string Manager;  // manager name of the provider; empty: the default

  bool operator==(const PackageTarget&) const = default;
};

// What a package operation gives back: its standard output and standard
// error texts, and its error. Output gathered before a failure is kept.
struct PackageOutput {
  std::string Stdout;
  std::string Stderr;
  std::optional<Error> Err;
};

using Targets = std::vector<PackageTarget>;
using Patterns = std::vector<std::string>;

class PackageProvider {
 public:
  virtual ~PackageProvider() = default;
  // Whether the provider can work on this machine now.
  virtual bool IsAvailable() = 0;
  // The manager name, which is also the registry key.
  virtual std::string Name() const = 0;
};

class InstallCapable {
 public:
  virtual ~InstallCapable() = default;
  virtual PackageOutput Install(const Context& ctx, const Targets& targets,
                                const Patterns& excludes) = 0;
};

class UpgradeCapable {
 public:
  virtual ~UpgradeCapable() = default;
  virtual PackageOutput Upgrade(const Context& ctx, const Targets& targets,
                                const Patterns& excludes) = 0;
};

class FullUpgradeCapable {
 public:
  virtual ~FullUpgradeCapable() = default;
  virtual PackageOutput FullUpgrade(const Context& ctx, const Patterns& excludes) = 0;
};

class SecurityUpgradeCapable {
 public:
  virtual ~SecurityUpgradeCapable() = default;
  virtual PackageOutput SecurityUpgrade(const Context& ctx, const Patterns& excludes) = 0;
};

class CacheRefreshable {
 public:
  virtual ~CacheRefreshable() = default;
  virtual PackageOutput RefreshCache(const Context& ctx) = 0;
};

class Registry {
 public:
  // Holds `provider` under its Name(), replacing any provider of that name.
  void Register(std::shared_ptr<PackageProvider> provider);
  // The provider registered under `name`, or nullptr.
  std::shared_ptr<PackageProvider> Get(const std::string& name) const;
  // The first of "apt", "dnf", "zypper", "pacman", "apk", "wua" that is
  // registered and available; empty when none is.
  std::string DetectDefault() const;

 private:
  std::map<std::string, std::shared_ptr<PackageProvider>> providers_;
};

// Registers the program's seven providers, each running its programs through
// `exec`: "wua", "winget", "msiexec", "exe", "programs", "patches",
// "psgallery". Only "wua" has capabilities; "winget" is available when
// `where winget` succeeds, the others always.
void RegisterProviders(Registry& registry, std::shared_ptr<platform::CommandExecutor> exec);

}  // namespace vostrel::pkg
