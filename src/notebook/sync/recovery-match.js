// The recovery-code ceremony's comparison: a code typed back in lower case,
// without its dashes, with spaces, or with O for 0 and I or L for 1 still
// counts as the same code.

export function normaliseRecoveryCode(text) {
  return String(text).replace(/[-\s]/g, '').toUpperCase()
    .replace(/O/g, '0')
    .replace(/[IL]/g, '1');
}

export function sameRecoveryCode(typed, code) {
  return normaliseRecoveryCode(typed) === normaliseRecoveryCode(code);
}
