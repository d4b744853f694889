// Fills the named placeholders of an error text ("<file>", "<boxname>")
// from the failure's detail record, the way the native side fills them:
// each member's value takes the place of its placeholder (text and numbers
// as text, other values as nothing); placeholders that name no member stay.
// A detail that is not a record fills the text's one placeholder when it
// has exactly one name, and nothing otherwise.
const placeholder = /<([A-Za-z][A-Za-z0-9_]*)>/g;

const asText = (v) => (typeof v === "string" || typeof v === "number" || typeof v === "boolean" ? String(v) : "");

export function fill(text, value) {
  if (value !== null && typeof value === "object") {
    return text.replace(placeholder, (all, name) => (Object.hasOwn(value, name) ? asText(value[name]) : all));
  }
  if (value === undefined || value === null || value === "") return text;
  const names = new Set(Array.from(text.matchAll(placeholder), (m) => m[1]));
  if (names.size !== 1) return text;
  const [name] = names;
  return text.replaceAll("<" + name + ">", () => asText(value));
}
