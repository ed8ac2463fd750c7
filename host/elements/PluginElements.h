// The plugin elements (their entries are in ElementTable.cpp): the
// functions that make their nodes, and what 'list' and 'info' print of the
// installed plugins. Host thread.
#pragma once

#include "elements/ElementTable.h"

#include <cstdio>
#include <string>
#include <vector>

namespace zmedia::host {

bool MakeLv2Element(const ElementContext& context, MadeElement* made, std::string* error);
bool MakeLadspaElement(const ElementContext& context, MadeElement* made, std::string* error);

// What a graph does with an element that made a filter node: the
// table's own keys are dropped from its copy of the element, leaving the
// node's parameters. Host thread.
void DropTableSettings(const ElementDeclaration& declaration, Element& element);
// Why `node` refused its input, if it is a plugin that said; else empty.
std::string RefusalOf(BMediaNode* node);

// 'list': the plugins section (name, URI or label, audio ins and outs,
// folder; the unsupported ones with why, the libraries that failed).
void PrintPluginList(FILE* to);
// 'info URI' or 'info LABEL': the plugin's ports. False when no plugin
// has that URI or label.
bool PrintPluginInfo(const std::string& name, FILE* to);

}  // namespace zmedia::host
