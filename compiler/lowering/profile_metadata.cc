#include "compiler/lowering/profile_metadata.h"

#include <memory>

#include "support/defect.h"

namespace trelm {

void discard_profile_metadata(Schedule& schedule, PhaseRange phases) {
  TRELM_ASSERT(phases.start <= phases.end && phases.end <= schedule.phases.size(),
               "profile-metadata discard over phases {}..{} of a {}-phase schedule", phases.start, phases.end,
               schedule.phases.size());
  // The first cleared key of each value, shared by every later command whose key equals it.
  SharedKeys interned;
  for (std::uint64_t phase = phases.start; phase < phases.end; ++phase) {
    auto* compute = schedule.phases[phase].as_compute();
    if (compute == nullptr) {
      continue;
    }
    for (SharedKernelCommand& shared_command : compute->commands) {
      TRELM_ASSERT(shared_command != nullptr && shared_command->specialization != nullptr,
                   "compute phase {} holds a command without a specialisation key", phase);
      // Always a fresh copy: another holder of the command or the key keeps its data.
      KernelCommand command = *shared_command;
      command.metadata.clear();
      SpecializationKey key = *command.specialization;
      key.shape.clear();
      key.role.clear();
      command.specialization = interned.get(std::move(key));
      shared_command = make_shared_value<KernelCommand>(std::move(command));
    }
  }
}

}  // namespace trelm
