#include "compiler/core/allocation_store.h"

namespace trelm {

class AllocationStoreIndex {};

AllocationStore::~AllocationStore() = default;

void AllocationStore::push(Allocation allocation) { values_.push_back(std::move(allocation)); }

}  // namespace trelm
