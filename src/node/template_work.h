// A node's template made into work for the devices: what every header on
// it shares, checked as it is read.
#pragma once

#include <string>

#include "chain/block_template.h"
#include "work/mining_work.h"

// False with the reason when the node got the template wrong.
bool prepare_template(const BlockTemplate& t, TemplateWork& out, std::string& why);
