// The service: program entry steps and the service body.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/servicehost.h"

class TMultiCastSendThread;

inline constexpr const char* kServiceInstanceName = "Quillmark Background Music Service";

class TQuillmarkMusicService {
public:
  TQuillmarkMusicService();
  ~TQuillmarkMusicService();

  // The service body: runs on the service thread until the host asks it to stop.
  void ServiceExecute(TServiceHost& host);

private:
  bool isshuttingdown = false;
  std::unique_ptr<TMultiCastSendThread> sendt;
};

// Settings and logging preparation of the program entry, after the single-instance check.
void PrepareService();

// The whole program: switches, single instance, preparation, service host. Returns the exit code.
int ServiceMain(const std::vector<std::string>& args);
