// Form validation. A field with a required attribute inside a form is
// checked on every change: the attribute names a validation function
// (email, sometext, strongpassword, passwordcopy), or holds a regular
// expression the whole text must match, or is empty (any text will do).
// An invalid field carries the class error; a form with required fields
// (class needs-validation) keeps its submit buttons disabled until every
// required field is valid.
//
//   import { Validation } from "app://tp/validate.js";
//   Validation.attach(document);        // every form with required fields
//   field.isValid, form.isValid         // the current verdicts
"use strict";

// Letters, digits and . ! # $ % & ' ’ * + / = ? ^ _ ` { | } ~ - before "@",
// then one or more dot-separated labels of letters, digits and hyphens.
const emailPattern = /^[A-Za-z0-9.!#$%&'’*+/=?^_`{|}~-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*$/;

// The strength of a password, 0 to 5: one point each for 8 characters or
// more, an upper-case letter, a lower-case letter, a digit, and a character
// outside letters, digits and "_".
export function passwordStrength(text) {
  const s = String(text ?? "");
  return (
    (s.length >= 8 ? 1 : 0) +
    (/[A-Z]/.test(s) ? 1 : 0) +
    (/[a-z]/.test(s) ? 1 : 0) +
    (/[0-9]/.test(s) ? 1 : 0) +
    (/[^A-Za-z0-9_]/.test(s) ? 1 : 0)
  );
}

export const Validation = {
  // Called with the field's text and the field.
  email(text) {
    return emailPattern.test(String(text ?? ""));
  },
  sometext(text) {
    return String(text ?? "").trim().length > 2;
  },
  strongpassword(text, field) {
    const strength = passwordStrength(text);
    field?.setAttribute("strength", String(strength));
    return strength === 5;
  },
  passwordcopy(text, field) {
    const other = field?.form?.elements?.namedItem("password");
    return other !== null && other !== undefined && String(text ?? "") === String(other.value ?? "");
  },

  // Whether a field is valid (a field with forceValid set always is).
  fieldIsValid(field) {
    if (field.forceValid) return true;
    const rule = field.getAttribute("required") ?? "";
    const text = field.value ?? "";
    if (rule === "") return String(text) !== "";
    const named = Object.hasOwn(Validation, rule) && ["email", "sometext", "strongpassword", "passwordcopy"].includes(rule);
    if (named) return !!Validation[rule].call(field, text, field);
    let pattern;
    try {
      pattern = new RegExp("^(?:" + rule + ")$", "u");
    } catch {
      return false; // a broken expression accepts nothing
    }
    return pattern.test(String(text));
  },

  formIsValid(form) {
    return Array.from(form.querySelectorAll("[required]")).every((f) => Validation.fieldIsValid(f));
  },

  // Re-evaluates a form: the fields' error class, the submit buttons.
  check(form) {
    let ok = true;
    for (const f of form.querySelectorAll("[required]")) {
      const valid = Validation.fieldIsValid(f);
      f.classList.toggle("error", !valid);
      ok = ok && valid;
    }
    for (const b of form.querySelectorAll('button[type="submit"], input[type="submit"]')) b.disabled = !ok;
    return ok;
  },

  // Attaches the checks to every form below root that has required fields.
  attach(root = document) {
    for (const form of root.querySelectorAll("form")) {
      if (!form.querySelector("[required]") || form.vxValidation) continue;
      form.vxValidation = true;
      form.noValidate = true; // the page shows its own verdicts
      form.classList.add("needs-validation");
      Object.defineProperty(form, "isValid", { get: () => Validation.formIsValid(form), configurable: true });
      for (const f of form.querySelectorAll("[required]"))
        Object.defineProperty(f, "isValid", { get: () => Validation.fieldIsValid(f), configurable: true });
      const again = () => Validation.check(form);
      form.addEventListener("input", again);
      form.addEventListener("change", again);
      again();
    }
  },
};

export default Validation;
