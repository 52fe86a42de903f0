#pragma once
#include "app/client/impl/guirep/bundle_descriptor.h"
