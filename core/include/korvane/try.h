// Early-return helpers for std::expected, in the spirit of ASSIGN_OR_RETURN.
#pragma once

#include <expected>
#include <utility>

#define KORVANE_CONCAT_INNER(a, b) a##b
#define KORVANE_CONCAT(a, b) KORVANE_CONCAT_INNER(a, b)

// KORVANE_ASSIGN_OR_RETURN(auto x, f()): x = *f(), or return f()'s error from the enclosing function.
#define KORVANE_ASSIGN_OR_RETURN(lhs, expr) \
  KORVANE_ASSIGN_OR_RETURN_IMPL(KORVANE_CONCAT(korvane_result_, __LINE__), lhs, expr)
#define KORVANE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)                 \
  auto tmp = (expr);                                                  \
  if (!tmp) return std::unexpected(std::move(tmp).error());           \
  lhs = std::move(tmp).value()

// KORVANE_RETURN_IF_ERROR(status_expr): return its error from the enclosing function.
#define KORVANE_RETURN_IF_ERROR(expr)                                                   \
  do {                                                                                  \
    auto korvane_status = (expr);                                                       \
    if (!korvane_status) return std::unexpected(std::move(korvane_status).error());     \
  } while (false)
