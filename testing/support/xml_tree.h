// What the XML text reader gives back for a tree the text writer wrote: the
// reader skips comments, so a comment node goes and the runs on either side
// of it join.
#pragma once

#include <memory>

#include "core/common/xml.h"

namespace test_support {

inline std::unique_ptr<Common::XmlElement> XmlWithoutComments(const Common::XmlElement& e) {
  auto out = std::make_unique<Common::XmlElement>(e.name);
  out->attributes = e.attributes;
  out->texts[0] = e.texts[0];
  for (size_t i = 0; i < e.children.size(); ++i) {
    if (e.children[i]->name != "!--") out->AddChild(out->texts.size(), XmlWithoutComments(*e.children[i]));
    out->texts.back() += e.texts[i + 1];
  }
  return out;
}

}  // namespace test_support
