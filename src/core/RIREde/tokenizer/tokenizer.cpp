#include "core/RIREde/tokenizer/tokenizer.h"
