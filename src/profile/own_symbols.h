// The names of this program's own functions, file-local ones included, from
// the symbol table of its executable: the dynamic symbols that dladdr() sees
// hold only the exported ones. Read once, after sampling has stopped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fgload {

class OwnSymbols {
 public:
  // Reads /proc/self/exe's .symtab; empty when it has none (stripped).
  OwnSymbols();

  // The raw (mangled) name of the function of ours that holds `address`, or
  // nullptr.
  const char* find(std::uintptr_t address) const;

 private:
  struct Function {
    std::uintptr_t start;
    std::uintptr_t end;
    std::uint32_t name;  // offset into names_
  };
  std::vector<Function> functions_;  // by start
  std::string names_;
};

}  // namespace fgload
