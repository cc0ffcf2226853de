// The product of two linear expressions, built as two partial products on task threads.
#pragma once

#include "core/failure.hpp"
#include "core/records.hpp"

namespace kvx {

/// L*M as a quadratic record: every pair of positions (i of lin, k of lin_) once, with
/// coefficient a_i*b_k. Task 1 (on its own thread) makes the rows of lin's terms over the tail of
/// lin_ whose index is at or above the term's; then task 2 the rows of lin_'s terms over the tail
/// of lin strictly above; the two partial products come back through channels and are added by
/// add_quad with both factors 1. Fails on a missing coefficient (reported by the task, then at its
/// wait) or when a thread cannot be started. Cost: |L|*|M| entries plus the addition.
Result<QuadRecord> prod_lin(const LinRecord& lin, const LinRecord& lin_);

/// prod_lin with both tasks run on the calling thread, one after the other: the same record and
/// the same failures (a task's failure reported as its wait reports it), without starting threads.
template <class C>
Result<BasicQuadRecord<C>> prod_lin_on_caller(const BasicLinRecord<C>& lin, const BasicLinRecord<C>& lin_);

}  // namespace kvx
