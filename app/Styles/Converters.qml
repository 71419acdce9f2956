pragma Singleton
import QtQuick
import Brevantix

// The value converters the window layouts share.
QtObject {
    // True when the bound value equals the parameter; a missing value never matches.
    function enumToBool(value, parameter) {
        return value !== undefined && value !== null && value === parameter
    }
    // True only for the boolean false (not for a missing value).
    function inverseBool(value) {
        return value === false
    }
    // True for a text that is neither empty nor white space (the engine's Unicode set, not JavaScript's trim).
    function isStringNotEmpty(text) {
        return IsStringNotEmptyConverter.convert(text)
    }
    // Whether a value is none (null or undefined); an empty text is not none.
    function isNull(value) {
        return value === null || value === undefined
    }
    function isNotNull(value) {
        return value !== null && value !== undefined
    }
}
