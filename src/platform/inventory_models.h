// Inventory records of the agent's shared models. The platform interface
// names them all; this program fills none but Package and Update (which the
// package providers use), so the others stay empty here until a collector
// needs their fields.
#pragma once

#include <string>

namespace vostrel::models {

struct ArpEntry {};
struct CPU {};
struct CleanableItem {};
struct ContainerInfo {};
struct Disk {};
struct DockerImage {};
struct Kernel {};
struct License {};
struct Memory {};
struct NetworkInterface {};
struct System {};
struct SecurityPosture {};
struct Service {};
struct SystemUser {};
struct Volatile {};

// One installed package of the packages inventory.
struct Package {
  std::string Name;
  std::string Version;
  std::string PackageID;
  std::string Manager;
  bool OnHold = false;
  std::string Status;
  std::string Section;
  std::string Publisher;
  std::string InstallDate;
};

// One available update of the updates inventory.
struct Update {
  std::string Name;
  std::string CurrentVersion;
  std::string UpdateVersion;
  std::string Type;
  std::string Section;
  std::string Priority;
  std::string Manager;
  std::string DetectionMethod;
};

}  // namespace vostrel::models
