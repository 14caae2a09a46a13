package com.velmora.swt;

/**
 * Raised by {@link Framecaster#init(int)} and {@link Framecaster#unInit()} when the
 * native side fails. {@link #getMessage()} names what failed; {@link #getDetail()} ends
 * with the error code, as in {@code "swt_event_7 (error_code=183)"}.
 */
public class FramecasterException extends RuntimeException {
    private static final long serialVersionUID = 1L;

    private final String detail;

    public FramecasterException(String message, String detail) {
        super(message);
        this.detail = detail;
    }

    public String getDetail() {
        return detail;
    }

    @Override
    public String toString() {
        return getClass().getName() + ": " + getMessage() + detail;
    }
}
