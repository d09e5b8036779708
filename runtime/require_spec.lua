-- The replacement require: placeholders become their modules on first use.
describe("require", function()
  local loaded = package.loaded
  local runs

  local function placeholder(name, body)
    loaded[name] = { magic = "__TOBELOADED__", loadfn = function()
      runs[name] = (runs[name] or 0) + 1
      return body()
    end }
  end

  before_each(function() runs = {} end)

  after_each(function()
    for _, n in ipairs({ "spec-nothing", "spec-false", "spec-value", "spec-plain", "spec-bad",
                         "spec-error" }) do
      loaded[n] = nil
    end
  end)

  it("is installed once, the engine's kept under @require_old", function()
    assert.are.equal("function", type(loaded["@require_old"]))
    assert.are_not.equal(loaded["@require_old"], require)
  end)

  it("passes names without a record to the engine's search", function()
    local ok, err = pcall(require, "no-such-module-anywhere")
    assert.is_false(ok)
    assert.matches("module 'no%-such%-module%-anywhere' not found", err)
  end)

  it("stores true for a body that returns nothing, and runs it once", function()
    placeholder("spec-nothing", function() end)
    assert.is_true(require("spec-nothing"))
    assert.is_true(require("spec-nothing"))
    assert.are.equal(1, runs["spec-nothing"])
    assert.is_true(loaded["spec-nothing"])
  end)

  it("runs a body that returns false again next time", function()
    placeholder("spec-false", function() return false end)
    assert.is_false(require("spec-false"))
    assert.is_false(require("spec-false"))
    assert.are.equal(2, runs["spec-false"])
    assert.are.equal("__TOBELOADED__", loaded["spec-false"].magic)
  end)

  it("stores a body's value", function()
    local value = { name = "value" }
    placeholder("spec-value", function() return value end)
    assert.are.equal(value, require("spec-value"))
    assert.are.equal(value, loaded["spec-value"])
    assert.are.equal(value, require("spec-value"))
    assert.are.equal(1, runs["spec-value"])
  end)

  it("returns values that are not placeholders as they are", function()
    local t = { magic = "something else", loadfn = function() error("must not run") end }
    loaded["spec-plain"] = t
    assert.are.equal(t, require("spec-plain"))
    loaded["spec-bad"] = { magic = "__TOBELOADED__", loadfn = "not a function" }
    assert.are.equal("not a function", require("spec-bad").loadfn)
    loaded["spec-plain"] = 42
    assert.are.equal(42, require("spec-plain"))
  end)

  it("lets a body's error reach the caller and keeps the placeholder", function()
    placeholder("spec-error", function() error("broken body", 0) end)
    local ok, err = pcall(require, "spec-error")
    assert.is_false(ok)
    assert.are.equal("broken body", err)
    assert.are.equal("table", type(loaded["spec-error"]))
  end)

  it("loads the embedded json module", function()
    local json = require("json")
    assert.are.equal('{"a":[1,2,"x"]}', json.encode({ a = { 1, 2, "x" } }))
    assert.are.same({ a = { 1, 2, "x" } }, json.decode('{"a":[1,2,"x"]}'))
    assert.are.equal(json, require("json"))
  end)

  it("finds source modules of the tree", function()
    local f = io.open("tools/chunkpack/manifest.txt")
    assert.is_not_nil(f)
    f:close()
    assert.matches("^[^;]*/%?%.lua;", package.path)
  end)
end)
