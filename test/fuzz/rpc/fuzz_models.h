/*
 * Parses one embedded XML text into a query model map on first use and hands each caller a
 * reference to that same map. The targets look the queries up by their name attribute, so renaming
 * "all" or "exact" here breaks those lookups. A text that doesn't parse aborts the process, so a
 * broken schema can't go unnoticed.
 */
#pragma once

// The query models the RPC fuzz targets decode and parse against: every value type, hex raw
// values, nested lists and a list whose records are empty.

#include <cstdlib>
#include <memory>
#include <string>

#include "app/client/impl/utelvo/query_model_factory.h"

namespace telvo::fuzz {

// "exact" must stay without float or double parameters, because the response target compares its
// re-encoded bytes with the input. Its list "e" declares no children, which gives the records
// without content.
inline const char* const kQueryFile = R"(<?xml version="1.0"?>
<utelvo_queries>
  <query id="1" name="all">
    <request>
      <parameter name="u8" type="uint8"/><parameter name="u16" type="uint16"/>
      <parameter name="u32" type="uint32"/><parameter name="i8" type="int8"/>
      <parameter name="i16" type="int16" default="-1"/><parameter name="i32" type="int32"/>
      <parameter name="f" type="float"/><parameter name="d" type="double"/>
      <parameter name="r" type="raw"/><parameter name="h" type="raw" representation="hex"/>
      <list name="l"><parameter name="x" type="uint8"/><list name="inner"><parameter name="s" type="raw"/></list></list>
    </request>
    <response>
      <parameter name="u8" type="uint8"/><parameter name="u16" type="uint16"/>
      <parameter name="u32" type="uint32"/><parameter name="i8" type="int8"/>
      <parameter name="i16" type="int16"/><parameter name="i32" type="int32"/>
      <parameter name="f" type="float"/><parameter name="d" type="double"/>
      <parameter name="r" type="raw"/><parameter name="h" type="raw" representation="hex"/>
      <list name="l"><parameter name="x" type="uint8"/><list name="inner"><parameter name="s" type="raw"/></list></list>
    </response>
  </query>
  <query id="2" name="exact">
    <request><parameter name="r" type="raw"/></request>
    <response>
      <parameter name="a" type="int16"/><parameter name="r" type="raw"/>
      <list name="l"><parameter name="x" type="uint32"/><parameter name="t" type="raw"/></list>
      <parameter name="e" type="list"/>
    </response>
  </query>
</utelvo_queries>)";

inline const QueryModelMap& models() {
    // The static pointer is initialized once and owns the map until exit, so the returned
    // reference stays valid from one input to the next.
    static const std::shared_ptr<QueryModelMap> map = [] {
        FormattedErrorHandler handler;
        int code = 0;
        auto parsed = QueryModelFactory(&handler, kQueryFile).findAll(code);
        if (!parsed) std::abort();
        return parsed;
    }();
    return *map;
}

}  // namespace telvo::fuzz
