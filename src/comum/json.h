#pragma once
/// JSON reader and writer together, for code that both reads and writes JSON; code that
/// does only one includes comum/json_leitor.h or comum/json_escritor.h.
#include "comum/json_escritor.h"
#include "comum/json_leitor.h"
