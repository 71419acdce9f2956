import QtQuick

// Guarded reads of a view model for the room views: members that are missing read as false, "" or null, and a
// command runs only when it can. Bindings that call these functions re-evaluate when the members change.
QtObject {
    property QtObject viewModel

    function flag(name) {
        return !!viewModel && viewModel[name] === true
    }
    function text(name) {
        if (!viewModel)
            return ""
        const value = viewModel[name]
        return value === undefined || value === null ? "" : String(value)
    }
    function member(name) {
        return viewModel && viewModel[name] !== undefined ? viewModel[name] : null
    }
    function number(name) {
        const value = member(name)
        return typeof value === "number" && isFinite(value) ? value : 0
    }
    // Whether the named command exists and can run with `parameter`; reads `canExecute` first so that a binding
    // re-evaluates when the command's state changes.
    function can(name, parameter) {
        const command = member(name)
        if (!command)
            return false
        const plain = command.canExecute === true
        if (parameter === undefined || !command.canExecuteWith)
            return plain
        return command.running !== true && command.canExecuteWith(parameter)
    }
    function run(name, parameter) {
        if (can(name, parameter))
            member(name).execute(parameter)
    }
}
