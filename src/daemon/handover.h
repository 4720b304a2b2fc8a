// What a supervisor hands its worker besides "_vigrel", and the worker's side of it: the
// listening sockets it keeps across workers, the pipe on which a new worker says it is ready,
// and the pipe on which a worker asks for a successor.
#pragma once

#include <signal.h>

#include <cstdint>
#include <map>

namespace tarvex::daemon {

// "port:fd" pairs of the listening sockets the supervisor keeps for the worker.
inline constexpr const char* kListenVar = "_vigrel_listen";
// The write end of the pipe on which a worker started to replace another reports: one byte,
// '1' when every listener started, '0' when one did not.
inline constexpr const char* kReadyVar = "_vigrel_ready";
// The write end of the supervisor's pipe on which a worker asks to be replaced.
inline constexpr const char* kAskVar = "_vigrel_ask";
// The secret (hex) the TLS session ticket keys come from: made once per supervisor, held in
// memory only and handed to every worker, so that a successor accepts its predecessor's tickets.
inline constexpr const char* kTicketSecretVar = "_vigrel_tickets";
// How many times the supervisor started a worker again after one ended; handed down from the
// first restart on (a first worker has none).
inline constexpr const char* kRestartsVar = "_vigrel_restarts";

// Sent by the supervisor to a worker whose successor failed to start: it serves on and is no
// longer being replaced.
inline constexpr int kServeOnSignal = SIGUSR2;

// Takes everything the supervisor handed down out of the environment (the accessors below keep
// it). Call first in the worker, while it has one thread; later calls do nothing.
void TakeHandedDown();

// The sockets the supervisor handed down; empty without a supervisor.
std::map<uint16_t, int> InheritedListeners();

// Tells a supervisor waiting for this worker whether it started every listener; nothing when
// no one waits. Once; later calls do nothing.
void ReportReady(bool ready);

// Asks the supervisor to start a successor and stop this worker once it is ready. False when
// there is no supervisor behind this worker (the caller then ends the worker itself).
// Safe from any thread.
bool AskForSuccessor();

// Takes the ticket secret the supervisor handed down (none: the worker makes its own).
void AdoptTicketSecret();

// The supervisor's restart count handed down (0 without one, or before any restart).
uint64_t RestartsFromEnv();

// The descriptor named by an environment variable; -1 when unset or not a descriptor number
// (0 to 2 included).
int DescriptorFromEnv(const char* name);

}  // namespace tarvex::daemon
