// Event output: one JSON object per line (--print-json) or readable text lines.
// Every event goes through here, so no caller prints secrets by accident: fields
// named like a token are refused.
const FORBIDDEN = /token|secret|private/i
const ALLOWED = new Set(['token_present', 'token_length'])

function checkFields (fields) {
  for (const key of Object.keys(fields)) {
    if (FORBIDDEN.test(key) && !ALLOWED.has(key)) throw new Error(`refusing to print field ${key}`)
  }
}

function renderValue (value) {
  if (typeof value === 'string') return /[\s"=]/.test(value) || value === '' ? JSON.stringify(value) : value
  return JSON.stringify(value)
}

export function createReporter ({ json, name, out = process.stdout }) {
  return function report (event, fields = {}) {
    checkFields(fields)
    if (json) {
      out.write(JSON.stringify({ event, ...fields }) + '\n')
      return
    }
    const multiline = []
    const parts = []
    for (const [key, value] of Object.entries(fields)) {
      if (value === undefined) continue
      if (typeof value === 'string' && value.includes('\n')) multiline.push([key, value])
      else parts.push(`${key}=${renderValue(value)}`)
    }
    let text = `${new Date().toISOString()} [${name}] ${event}${parts.length > 0 ? ' ' + parts.join(' ') : ''}\n`
    for (const [key, value] of multiline) {
      text += `  ${key}:\n` + value.replace(/\n$/, '').split('\n').map((l) => `    | ${l}\n`).join('')
    }
    out.write(text)
  }
}
