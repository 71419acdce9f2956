import QtQuick

// Guarded reads of a view model for the room views: members that are missing read as false, "" or null, and a
// command runs only when it can. Bindings that call these functions re-evaluate when the members change.
QtObject {
    property QtObject viewModel
    readonly property var reported: ({})

    function flag(name) {
        return member(name) === true
    }
    function text(name) {
        const value = member(name)
        return value === null ? "" : String(value)
    }
    function member(name) {
        if (!viewModel)
            return null
        const value = viewModel[name]
        if (value === undefined) {
            // Said once per member: a view bound to a member its model lacks shows the member's empty value.
            if (!reported[name]) {
                reported[name] = true
                console.warn("The view model has no member " + name)
            }
            return null
        }
        return value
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
