// The head every page shares: one translation link per language and the
// common sheet. Pages import it (through app://ts/common.js) before their
// own code runs, so the translation library finds its tables; what the
// page's mark-up already declares is not added twice. A page may write the
// sheet's link in its own head to be styled from the first paint.
import { languageTag, languageOfTag } from "app://utils/utils.js";

export const languages = ["en", "de", "fr", "cn"];
export const commonSheet = "app://css/common.css";

export function addDefaultHeaders(doc = document) {
  const head = doc.head ?? doc.documentElement;
  for (const lang of languages) {
    const links = Array.from(doc.querySelectorAll('link[rel="translation"]'));
    if (links.some((l) => languageOfTag(l.hreflang) === lang)) continue;
    const link = doc.createElement("link");
    link.rel = "translation";
    link.hreflang = languageTag(lang);
    link.href = "app://lang/" + lang + ".js";
    head.appendChild(link);
  }
  const sheets = Array.from(doc.querySelectorAll('link[rel="stylesheet"]'));
  if (!sheets.some((l) => l.href === commonSheet)) {
    const link = doc.createElement("link");
    link.rel = "stylesheet";
    link.href = commonSheet;
    // Ahead of the page's own sheets, so they may override it.
    head.insertBefore(link, head.querySelector('link[rel="stylesheet"], style'));
  }
}

addDefaultHeaders();
