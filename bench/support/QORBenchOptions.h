// QORBenchOptions.h - the flags of the bench programs: `--name value` or
// `--name=value`; a bare `--name` is a switch.
//
// A flag that no getter asked for, or a number that does not parse, ends the
// program with status 2 and a line saying which flag, so that a typo in
// scripts/bench.sh cannot pass for a measurement.
#pragma once

#include <map>
#include <set>
#include <string>

class QORBenchOptions {
  public:
    QORBenchOptions(int argc, char** argv);

    std::string Text(const std::string& name, const std::string& fallback);
    long long Number(const std::string& name, long long fallback);
    bool Has(const std::string& name);

    // Exits (status 2) naming the first flag no getter asked for.
    void RejectUnknown() const;

  private:
    std::string program_;
    std::map<std::string, std::string> values_;
    std::set<std::string> asked_;
};
