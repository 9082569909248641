// The text helpers live in framework/base/strutils.h, below the platform layer; this name stays so that
// units written against it keep building.
#pragma once

#include "framework/base/strutils.h"
