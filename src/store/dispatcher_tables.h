#pragma once

#include <string>

#include "dispatcher/state_json.h"
#include "store/postgres.h"

namespace vorna::store {

// The dispatcher's slot table and queue in the database, one repository's rows at a time: the
// same fields the state file keeps. Saving replaces the repository's rows; call it inside a
// fenced transaction so a deposed leader cannot overwrite its successor's state.
void saveDispatcherState(Connection& db, const std::string& repo,
                         const dispatcher::DispatcherState& state);

// What is stored for the repository: slots by name (without configuration), the queue oldest
// first. Rows the program cannot read are an error naming the slot or the queue.
dispatcher::DispatcherState loadDispatcherState(Connection& db, const std::string& repo);

}  // namespace vorna::store
